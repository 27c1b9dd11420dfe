/*
 * Builds two test databases from seeded lists of address segments and checks lookups against those
 * same lists. The writer gets the labelled segments as inclusive ranges, while the expected answer
 * comes from a binary search over the segment starts, so only the lists are common to both sides.
 * Lists and open databases are made once, on first use, and shared by later checks. A check first
 * compares the two storage modes with each other, then holds one result against the expected
 * answer.
 */
#include "fuzz/fixture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz/memory_file.h"
#include "fuzz/result_check.h"
#include "orvane/orvane_writer.h"

namespace {

using Start6 = std::array<uint8_t, 16>;

// One labelled segment [from, next segment's from); gaps carry "-".
struct Segments4 {
    // Strictly ascending and starting at 0, so each address has a segment and the search in
    // Orvane_fuzz_expected_city can step back by one. label runs parallel to it by index.
    std::vector<uint32_t> from;
    std::vector<std::string> label;
};
struct Segments6 {
    std::vector<Start6> from;
    std::vector<std::string> label;
};

// With family 'a', i = 1 gives "a1", i = 2 gives "-" and i = 3 gives "a3". The family letter keeps
// an IPv4 answer apart from an IPv6 one with the same index.
std::string label_of(char family, size_t i) {
    // Every third segment is a gap; the others get a label unique to the segment.
    return i % 3 == 2 ? std::string("-") : family + std::to_string(i);
}

Segments4 make_segments4() {
    // Cuts at the edges the search must get right: the first and last address, a one-address
    // range, ranges crossing a /16 block, and ranges sharing a /16 block.
    std::vector<uint32_t> cuts = {0,          1,          0x01020304, 0x01020305, 0x0A000000,
                                  0x0B000000, 0xC0000200, 0xC0000280, 0xC0000300, 0xC800FFFF,
                                  0xC8010001, 0xFFFFFF00, 0xFFFFFFFE};
    std::mt19937 random(20260101);
    // A cut at 0xFFFFFFFF would start a row at the closing start itself.
    for (int i = 0; i < 400; ++i) cuts.push_back(std::min(uint32_t(random()), 0xFFFFFFFEu));
    for (int i = 0; i < 100; ++i) cuts.push_back(0x7F000000u | (uint32_t(random()) & 0xFFFF));
    std::sort(cuts.begin(), cuts.end());
    // unique drops only neighbouring equals, hence the sort first. A repeated cut would make
    // writer_ranges compute an end one below its start.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    Segments4 s;
    s.from = cuts;
    for (size_t i = 0; i < cuts.size(); ++i) s.label.push_back(label_of('a', i));
    return s;
}

Segments6 make_segments6() {
    std::vector<Start6> cuts;
    Start6 zero{}, one{}, doc{}, doc1{}, top{};
    one[15] = 1;
    doc[0] = 0x20, doc[1] = 0x01, doc[2] = 0x0d, doc[3] = 0xb8;
    doc1 = doc, doc1[15] = 1;
    top.fill(0xFF), top[15] = 0xF0;
    cuts = {zero, one, doc, doc1, top};
    std::mt19937 random(20260102);
    for (int i = 0; i < 400; ++i) {
        Start6 v;
        for (auto &b : v) b = uint8_t(random());
        if (i % 4 == 0) v[0] = 0x20, v[1] = 0x01;  // crowd one /16 block
        v[15] &= 0xFE;                             // never the closing start
        cuts.push_back(v);
    }
    // Arrays compare byte by byte from index 0, which is numeric order for addresses stored high
    // byte first.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    Segments6 s;
    s.from = cuts;
    for (size_t i = 0; i < cuts.size(); ++i) s.label.push_back(label_of('b', i));
    return s;
}

const Segments4 &segments4() {
    static const Segments4 s = make_segments4();
    return s;
}
const Segments6 &segments6() {
    static const Segments6 s = make_segments6();
    return s;
}

// Subtracts one from a number stored high byte first: a byte that was 0 wraps to 0xFF and borrows
// from the one before, so a final 01 00 becomes 00 FF. An all-zero input would wrap to all 0xFF;
// writer_ranges passes only cuts after the zero one.
Start6 minus_one(Start6 v) {
    for (int i = 15; i >= 0; --i) {
        if (v[i]-- != 0) break;
    }
    return v;
}

// Each end is one below the next cut: the starts 0 and 1 give "a0" the range 0 to 0. The last
// segment has no next cut and runs to the top address. Gaps are left out for the writer to fill.
std::vector<OrvaneWriterRange> writer_ranges(bool with_ipv6) {
    std::vector<OrvaneWriterRange> ranges;
    const Segments4 &s4 = segments4();
    for (size_t i = 0; i < s4.from.size(); ++i) {
        if (s4.label[i] == "-") continue;
        uint32_t to = i + 1 < s4.from.size() ? s4.from[i + 1] - 1 : 0xFFFFFFFFu;
        ranges.push_back(Orvane_writer_ipv4_range(s4.from[i], to, s4.label[i]));
    }
    if (!with_ipv6) return ranges;
    const Segments6 &s6 = segments6();
    Start6 ones;
    ones.fill(0xFF);
    for (size_t i = 0; i < s6.from.size(); ++i) {
        if (s6.label[i] == "-") continue;
        Start6 to = i + 1 < s6.from.size() ? minus_one(s6.from[i + 1]) : ones;
        ranges.push_back(Orvane_writer_ipv6_range(s6.from[i], to, s6.label[i]));
    }
    return ranges;
}

OrvaneDatabase *open_fixture(const OrvaneWriterOptions &options, bool with_ipv6, int mode) {
    std::vector<uint8_t> bytes;
    std::string error;
    OrvaneFuzzFile file;
    bool ok = Orvane_write_database(options, writer_ranges(with_ipv6), &bytes, &error) &&
              Orvane_fuzz_file_create(&file) &&
              Orvane_fuzz_file_fill(&file, bytes.data(), bytes.size());
    Orvane_fuzz_require(ok, "cannot build the fixture database", error.c_str());
    OrvaneDatabase *db = Orvane_open_database(file.path);
    Orvane_fuzz_require(db != nullptr && Orvane_select_access_mode(db, mode) == 0,
                        "cannot open the fixture database", file.path);
    return db;
}

OrvaneFixture build_fixture() {
    OrvaneFixture f{};
    OrvaneWriterOptions dual;
    dual.db_type = 26;
    OrvaneWriterOptions ipv4_only;
    ipv4_only.db_type = 3;
    ipv4_only.ipv4_index = false;
    // mode is also the second array index, so both constants must stay within 0 and 1. Each pass
    // writes its own memory files from equal options and ranges.
    for (int mode : {FileIo, MemoryCache}) {
        f.db[OrvaneFixtureDual][mode] = open_fixture(dual, true, mode);
        f.db[OrvaneFixtureIpv4Only][mode] = open_fixture(ipv4_only, false, mode);
    }
    return f;
}

}  // namespace

const OrvaneFixture &Orvane_fuzz_fixture() {
    static const OrvaneFixture fixture = build_fixture();
    return fixture;
}

bool Orvane_fuzz_expected_city(OrvaneFixtureDb database, const OrvaneAddress &address,
                               std::string *city) {
    if (address.kind == 4) {
        // The closing start 0xFFFFFFFF ends the last range; the top address belongs to it.
        uint32_t v = std::min(address.ipv4_number, 0xFFFFFFFEu);
        const Segments4 &s = segments4();
        // upper_bound finds the first start above v, so the segment before it holds v: 0 yields
        // index 0, since the next start is 1.
        size_t i = size_t(std::upper_bound(s.from.begin(), s.from.end(), v) - s.from.begin()) - 1;
        *city = s.label[i];
        return true;
    }
    if (database == OrvaneFixtureIpv4Only) return false;
    Start6 v;
    std::memcpy(v.data(), address.ipv6_bytes, 16);
    Start6 ones;
    ones.fill(0xFF);
    if (v == ones) return false;  // no range end lies above the top address
    const Segments6 &s = segments6();
    size_t i = size_t(std::upper_bound(s.from.begin(), s.from.end(), v) - s.from.begin()) - 1;
    *city = s.label[i];
    return true;
}

void Orvane_fuzz_check_lookup(const char *text) {
    const OrvaneFixture &fixture = Orvane_fuzz_fixture();
    OrvaneAddress address = Orvane_parse_address(text);
    for (int d = 0; d < OrvaneFixtureDbCount; ++d) {
        OrvaneResult *file = Orvane_lookup_all(fixture.db[d][FileIo], text);
        OrvaneResult *memory = Orvane_lookup_all(fixture.db[d][MemoryCache], text);
        // Agreement is settled first, so the checks below need to look only at file.
        Orvane_fuzz_require_same(file, memory, text);
        Orvane_fuzz_require_view(fixture.db[d][FileIo], text, ORVANE_ALL_FIELDS, file);
        Orvane_fuzz_require_view(fixture.db[d][MemoryCache], text, ORVANE_ALL_FIELDS, memory);
        if (address.kind == -1) {
            Orvane_fuzz_require_error(file, ORVANE_INVALID_ADDRESS, text);
        } else if (address.kind == 6 && d == OrvaneFixtureIpv4Only) {
            Orvane_fuzz_require_error(file, ORVANE_IPV6_MISSING, text);
        } else {
            std::string city;
            bool found = Orvane_fuzz_expected_city(OrvaneFixtureDb(d), address, &city);
            // A gap counts as found, with the city "-". The one miss expected in this branch is
            // the top IPv6 address, for which the result must be null.
            Orvane_fuzz_require(found == (file != nullptr), "found where it must not, or not",
                                text);
            if (found) Orvane_fuzz_require(city == file->city, "wrong range", text);
        }
        Orvane_release_result(file);
        Orvane_release_result(memory);
    }
}
