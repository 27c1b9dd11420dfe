// Writes the networks of a DB-IP city file in the MMDB format as a type 11 CSV for
// orvane-build (from,to,country_short,country_long,region,city,latitude,longitude,zipcode,
// timezone), so that the benchmark measures both readers on the same ranges and texts.
// Adjacent networks that share one data record become one range, as in DB-IP's own CSV.
//
//   mmdb_to_csv FILE.mmdb >> out.csv
#include <arpa/inet.h>
#include <maxminddb.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using u128 = unsigned __int128;

struct Walk {
    MMDB_s *mmdb;
    int bits;  // 32 or 128
    bool open = false;
    u128 first = 0, last = 0;
    uint64_t offset = 0;
    uint64_t ranges = 0;
};

std::string text_of(MMDB_entry_s *entry, const char *key) {
    MMDB_entry_data_s data;
    if (MMDB_get_value(entry, &data, key, nullptr) != MMDB_SUCCESS || !data.has_data) return "";
    if (data.type == MMDB_DATA_TYPE_UTF8_STRING) return std::string(data.utf8_string, data.data_size);
    char number[32];
    if (data.type == MMDB_DATA_TYPE_DOUBLE) {
        std::snprintf(number, sizeof number, "%.6f", data.double_value);
        return number;
    }
    if (data.type == MMDB_DATA_TYPE_FLOAT) {
        std::snprintf(number, sizeof number, "%.6f", double(data.float_value));
        return number;
    }
    return "";
}

// A CSV field: quoted when it holds a comma or a quote; "-" when empty.
std::string field(const std::string &text) {
    if (text.empty()) return "-";
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string address_text(u128 value, int bits) {
    char text[INET6_ADDRSTRLEN];
    if (bits == 32) {
        uint32_t v = htonl(uint32_t(value));
        inet_ntop(AF_INET, &v, text, sizeof text);
    } else {
        uint8_t bytes[16];
        for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(value >> (8 * (15 - i)));
        inet_ntop(AF_INET6, bytes, text, sizeof text);
    }
    return text;
}

void flush(Walk *w) {
    if (!w->open) return;
    MMDB_entry_s entry{w->mmdb, uint32_t(w->offset)};
    std::string line = address_text(w->first, w->bits);
    line.append(",").append(address_text(w->last, w->bits));
    line.append(",").append(field(text_of(&entry, "country_code"))).append(",-");
    for (const char *key : {"state1", "city", "latitude", "longitude", "postcode", "timezone"}) {
        line.append(",").append(field(text_of(&entry, key)));
    }
    line.append("\n");
    std::fwrite(line.data(), 1, line.size(), stdout);
    w->open = false;
    ++w->ranges;
}

void found(Walk *w, u128 first, u128 last, uint64_t offset) {
    if (w->open && offset == w->offset && first == w->last + 1) {
        w->last = last;
        return;
    }
    flush(w);
    *w = Walk{w->mmdb, w->bits, true, first, last, offset, w->ranges};
}

void visit(Walk *w, uint32_t node, int depth, u128 prefix) {
    MMDB_search_node_s record;
    if (MMDB_read_node(w->mmdb, node, &record) != MMDB_SUCCESS) return;
    for (int side = 0; side < 2; ++side) {
        u128 first = prefix | (u128(side) << (w->bits - 1 - depth));
        uint8_t type = side == 0 ? record.left_record_type : record.right_record_type;
        uint64_t next = side == 0 ? record.left_record : record.right_record;
        if (type == MMDB_RECORD_TYPE_SEARCH_NODE) {
            visit(w, uint32_t(next), depth + 1, first);
        } else if (type == MMDB_RECORD_TYPE_DATA) {
            int free_bits = w->bits - 1 - depth;
            u128 last = free_bits == 128 ? ~u128(0) : first | ((u128(1) << free_bits) - 1);
            const MMDB_entry_s &entry =
                side == 0 ? record.left_record_entry : record.right_record_entry;
            found(w, first, last, entry.offset);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mmdb_to_csv FILE.mmdb\n");
        return 2;
    }
    MMDB_s mmdb;
    if (MMDB_open(argv[1], MMDB_MODE_MMAP, &mmdb) != MMDB_SUCCESS) {
        std::fprintf(stderr, "mmdb_to_csv: cannot open %s\n", argv[1]);
        return 1;
    }
    Walk walk{&mmdb, mmdb.metadata.ip_version == 4 ? 32 : 128};
    visit(&walk, 0, 0, 0);
    flush(&walk);
    std::fprintf(stderr, "%s: %llu ranges\n", argv[1], (unsigned long long)walk.ranges);
    MMDB_close(&mmdb);
    return 0;
}
