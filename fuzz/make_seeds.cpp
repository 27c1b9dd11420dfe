// Writes the seed corpora of the fuzz targets, made by the project's writer, into a build
// folder: make_seeds DIR creates DIR/<target>/ seed files and DIR/address.dict.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvane/orvane_writer.h"

namespace {

// Returns true only when all bytes were taken and the close succeeded: buffered data may be
// written out only at fclose, so its result counts too. fclose stands left of the && so that it
// runs even after a short write. A size of 0 succeeds and leaves an empty file, which the empty
// address seed needs.
bool write_file(const std::string &path, const void *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

std::array<uint8_t, 16> v6(uint8_t b0, uint8_t b1, uint8_t last) {
    std::array<uint8_t, 16> a{};
    a[0] = b0, a[1] = b1, a[15] = last;
    return a;
}

// Ranges are inclusive and ascend without overlap within each family. Among them are a one-address
// range, one of three addresses across a /16 edge (0xC000FFFF, 0xC0010000, 0xC0010001) and one
// that ends on the top address.
std::vector<OrvaneWriterRange> small_ranges(bool with_ipv6) {
    std::vector<OrvaneWriterRange> r = {
        Orvane_writer_ipv4_range(0x01000000, 0x01020303, "AUAustralia"),
        Orvane_writer_ipv4_range(0x01020304, 0x01020304, "JPJapan"),
        Orvane_writer_ipv4_range(0x0A000000, 0x0AFFFFFF, "--private"),
        Orvane_writer_ipv4_range(0xC000FFFF, 0xC0010001, "USacross a block"),
        Orvane_writer_ipv4_range(0xFFFFFF00, 0xFFFFFFFF, "ZZtop"),
    };
    // Set by position: an entry put ahead of the first range would take these values over.
    r[0].latitude = -33.86f, r[0].longitude = 151.2f;
    r[0].texts[OrvaneFieldElevation] = "58";
    if (with_ipv6) {
        r.push_back(Orvane_writer_ipv6_range(v6(0x20, 0x01, 0), v6(0x20, 0x01, 0xFF), "DEGermany"));
        r.push_back(Orvane_writer_ipv6_range(v6(0x26, 0x00, 0), v6(0x26, 0x00, 0x10), "FRFrance"));
        std::array<uint8_t, 16> ones;
        ones.fill(0xFF);
        r.push_back(Orvane_writer_ipv6_range(v6(0xFF, 0x00, 0), ones, "ZZtop"));
    }
    return r;
}

// One row per seed file. The rows are filled by position, so moving a field means changing each of
// them. name becomes the file name, and a repeated name would overwrite the earlier seed.
struct DatabaseSeed {
    const char *name;
    uint8_t db_type;
    bool ipv6;
    bool ipv4_index, ipv6_index;
    uint8_t column_count, format_code, header_byte_2;
};

// Small files first; the two indexed ones weigh 512 KiB per index.
const DatabaseSeed database_seeds[] = {
    {"type1-ipv4", 1, false, false, false, 0, 1, 26},
    {"type3-dual", 3, true, false, false, 0, 1, 26},
    {"type5-dual", 5, true, false, false, 0, 1, 26},
    {"type26-dual", 26, true, false, false, 0, 1, 26},
    {"type2-format0", 2, true, false, false, 0, 0, 20},
    {"type1-wide-rows", 1, true, false, false, 9, 1, 26},
    {"type26-ipv4-index", 26, false, true, false, 0, 1, 26},
    {"type11-dual-index", 11, true, true, true, 0, 1, 26},
};

// clang-format off
const char *const address_seeds[] = {
    "1.2.3.4", "0.0.0.0", "255.255.255.255", "::ffff:1.2.3.4", "2002:102:304::1",
    "2001::fefd:fcfb", "::1.2.3.4", "::", "::1", "::fffe:1.2.3.4", "2001:1::1", "2001:db8::1",
    "64:ff9b::1.2.3.4", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "1.2.3", "1.2.3.4:80", "",
    "1.2.3.4, 5.6.7.8", "fe80::1%eth0", "01.2.3.4", "1.2.3.4 ", "[::1]", "::ffff:0:1.2.3.4",
    "1:2:3:4:5:6:7:8", "1::2:3:4:5:6:7", "a.b.c.d"};
// clang-format on

// Proxy header inputs (see fuzz_proxy_header.cpp): a flags byte, then NUL-separated values.
std::vector<std::string> proxy_header_seeds() {
    using namespace std::string_literals;
    // clang-format off
    std::vector<std::string> seeds = {
        "\x42" "1.2.3.4"s,                       // X-Forwarded-For
        "\x43" "1.2.3.4\0" "5.6.7.8"s,           // Client-IP wins over X-Forwarded-For
        "\x42" "1.2.3.4, 5.6.7.8"s,              // a list, looked up whole
        "\xC2" "2001:db8::1"s,                   // lower-case header names
        "\x02" "1.2.3.4"s,                       // detection off: the connection address
        "\x60" "1.1 proxy.example (Apache/2.4)"s,  // Via
        "\x7F" "\0\0\0\0\0"s,                  // every header, every value empty
        "\x50" "::ffff:1.2.3.4"s,                // X-Forwarded
    };
    // clang-format on
    std::string long_list = "\x42";
    while (long_list.size() < 8192) long_list += "10.0.0.1, ";
    // The loop adds ten characters at a time to the flags byte and stops at 8201 bytes, the first
    // such length not below 8192.
    seeds.push_back(long_list);
    std::string every_byte = "\x42";
    // Starts at 1 because a 0 byte would split the value in two; the seed is the flags byte plus
    // 255 others.
    for (int b = 1; b < 256; ++b) every_byte += char(b);
    seeds.push_back(every_byte);
    return seeds;
}

// Tokens that make up address texts, for libFuzzer's -dict.
const char *const address_tokens[] = {
    "::", ":", ".", "ffff:", "2002:", "2001:0:", "255.", "0.0.0.0", "::ffff:", "%", ",", " "};

bool write_databases(const std::string &dir) {
    for (const DatabaseSeed &s : database_seeds) {
        OrvaneWriterOptions o;
        o.db_type = s.db_type;
        // The same flag picks the ranges below, so a file without an IPv6 table is given no IPv6
        // ranges.
        o.ipv6_table = s.ipv6;
        o.ipv4_index = s.ipv4_index;
        o.ipv6_index = s.ipv6_index;
        o.column_count = s.column_count;
        o.format_code = s.format_code;
        o.header_byte_2 = s.header_byte_2;
        std::vector<uint8_t> bytes;
        std::string error;
        // A file is written only once its bytes were built. The first failure ends the loop and
        // leaves earlier seeds in place.
        if (!Orvane_write_database(o, small_ranges(s.ipv6), &bytes, &error) ||
            !write_file(dir + "/" + s.name, bytes.data(), bytes.size())) {
            std::fprintf(stderr, "make_seeds: %s: %s\n", s.name, error.c_str());
            return false;
        }
    }
    return true;
}

// One seed file per text, named by its place in the list.
bool write_texts(const std::string &dir, const std::vector<std::string> &texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
        // Passing size() keeps NUL bytes: proxy header seed 1, two values split by a NUL, is
        // written as all 16 bytes.
        if (!write_file(dir + "/" + std::to_string(i), texts[i].data(), texts[i].size())) {
            return false;
        }
    }
    return true;
}

bool write_dictionary(const std::string &path) {
    std::string dict;
    // One quoted token per line, as libFuzzer's dictionary format wants. Nothing is escaped here,
    // so a token must not hold a quote or a backslash.
    for (const char *token : address_tokens) dict += "\"" + std::string(token) + "\"\n";
    return write_file(path, dict.data(), dict.size());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    // The empty entry comes first because mkdir makes no parent folders: DIR has to exist before
    // its subfolders.
    for (const char *sub : {"", "/database", "/address", "/proxy_header"}) {
        // The result is ignored so that a rerun over existing folders works; a folder that could
        // not be made shows up as a failed write below.
        mkdir((dir + sub).c_str(), 0755);
    }
    std::vector<std::string> addresses(std::begin(address_seeds), std::end(address_seeds));
    bool ok = write_databases(dir + "/database") && write_texts(dir + "/address", addresses) &&
              write_texts(dir + "/proxy_header", proxy_header_seeds()) &&
              write_dictionary(dir + "/address.dict");
    if (!ok) std::fprintf(stderr, "make_seeds: cannot write the seeds into %s\n", dir.c_str());
    return ok ? 0 : 1;
}
