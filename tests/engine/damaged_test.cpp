// Damaged files, made by changing bytes of good ones: each is refused at opening, or every
// lookup gives null or a record of ordinary texts, the same in both modes and the same
// through the view. None crashes or
// reads outside the file (the sanitizer builds check the latter).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>

#include "engine/test_steps.h"
#include "tests/engine/sample_database.h"

namespace {

using Damage = std::function<void(Bytes &, const OrvaneWriterLayout &)>;

// A lookup whose outcome the damage decides. field null: the lookup gives null.
struct Probe {
    const char *address;
    const char *field;
    const char *value;
};

// One way to damage the sample and what must follow. Probes run only when status is OrvaneOpenOk,
// so refused cases leave them empty. An empty list with OrvaneOpenOk means that no particular
// answer is promised and only the checks made on every lookup apply.
struct DamageCase {
    const char *name;
    SampleShape shape;  // of the type 3 sample file that is damaged
    Damage damage;
    OrvaneOpenStatus status;
    std::vector<Probe> probes;
};

// File offset of IPv4 row n. Bases in the file count from 1, hence the - 1, and the widening to 64
// bits comes before the multiplication so that it cannot wrap. With n equal to the row count this
// is the closing start, which bounds the last range.
uint64_t row4(const OrvaneWriterLayout &L, uint32_t n) {
    return uint64_t(L.ipv4_base) - 1 + uint64_t(n) * L.ipv4_row_width;
}
uint64_t row6(const OrvaneWriterLayout &L, uint32_t n) {
    return uint64_t(L.ipv6_base) - 1 + uint64_t(n) * L.ipv6_row_width;
}
uint64_t index_entry(uint32_t index_base, uint32_t block) {
    return uint64_t(index_base) - 1 + uint64_t(block) * 8;
}

// Row of the sample's IPv4 range 10.0.0.0/8: row 0 gap, 1 "onetwo", 2 gap, 3 "ten".
constexpr uint32_t ten_row = 3;
// Type 3 columns after the range start: country at +4, region at +8, city at +12.
constexpr uint32_t city_column = 12;

// clang-format off
std::vector<DamageCase> damage_cases() {
    // The lambdas below write header fields at fixed offsets: type at 0, column count at 1, IPv4
    // count at 5 and base at 9, IPv6 count at 13 and base at 17, the IPv4 and IPv6 index bases at
    // 21 and 25, format code at 29.
    const SampleShape dual_index{true, true}, dual_plain{true, false};
    const SampleShape v4_index{false, true}, v4_plain{false, false};
    return {
        {"truncated to 34 bytes", v4_plain, [](Bytes &f, auto &) { f.resize(34); },
         OrvaneOpenShortHeader, {}},
        {"truncated to 40 bytes", v4_plain, [](Bytes &f, auto &) { f.resize(40); },
         OrvaneOpenIpv4TableOutside, {}},
        {"empty file", v4_plain, [](Bytes &f, auto &) { f.clear(); }, OrvaneOpenShortHeader, {}},
        {"format_code 2", v4_plain, [](Bytes &f, auto &) { f[29] = 2; }, OrvaneOpenBadFormatCode,
         {}},
        {"column_count below type", v4_plain, [](Bytes &f, auto &) { f[1] = 3; },
         OrvaneOpenFewColumns, {}},
        {"column_count 0 on a type without fields", v4_plain,
         [](Bytes &f, auto &) { f[0] = 40, f[1] = 0; }, OrvaneOpenFewColumns, {}},
        {"type 40", dual_index, [](Bytes &f, auto &) { f[0] = 40; }, OrvaneOpenOk,
         {{"10.0.0.1", "city", ORVANE_UNAVAILABLE}, {"::1", "country_short", ORVANE_UNAVAILABLE}}},
        {"type 0", v4_index, [](Bytes &f, auto &) { f[0] = 0; }, OrvaneOpenOk,
         {{"10.0.0.1", "country_long", ORVANE_UNAVAILABLE}}},
        {"ipv4_base 0", v4_plain, [](Bytes &f, auto &) { put32(f, 9, 0); },
         OrvaneOpenIpv4TableOutside, {}},
        {"ipv4 table past end of file", v4_plain,
         [](Bytes &f, auto &) { put32(f, 9, uint32_t(f.size())); }, OrvaneOpenIpv4TableOutside, {}},
        {"ipv4 table one row past end of file", v4_plain,
         [](Bytes &f, const OrvaneWriterLayout &L) {
             // Bytes from the table's first row to the end of the file, less the four of the
             // closing start. With 100 bytes of room and 16-byte rows, 6 rows fit and the count
             // written is 7, the smallest that must be refused.
             uint64_t room = f.size() - (L.ipv4_base - 1) - 4;
             put32(f, 5, uint32_t(room / L.ipv4_row_width + 1));
         },
         OrvaneOpenIpv4TableOutside, {}},
        // 2^28 rows of 16 bytes: 2^32 bytes, 0 in 32-bit arithmetic.
        {"ipv4 table size wraps 32 bits", v4_plain, [](Bytes &f, auto &) { put32(f, 5, 1u << 28); },
         OrvaneOpenIpv4TableOutside, {}},
        {"ipv6 table past end of file", dual_plain,
         [](Bytes &f, auto &) { put32(f, 13, 0x00FFFFFF); }, OrvaneOpenIpv6TableOutside, {}},
        {"ipv6 base 0", dual_plain, [](Bytes &f, auto &) { put32(f, 17, 0); },
         OrvaneOpenIpv6TableOutside, {}},
        {"ipv6_count 0 leaves the ipv6 base unread", dual_plain,
         [](Bytes &f, auto &) { put32(f, 13, 0), put32(f, 17, 0xFFFFFFFF); }, OrvaneOpenOk,
         {{"2001:db8::1", "city", ORVANE_IPV6_MISSING}, {"10.0.0.1", "city", "ten.city"}}},
        {"ipv4 index past end of file", v4_index,
         [](Bytes &f, auto &) { put32(f, 21, uint32_t(f.size() - 100)); },
         OrvaneOpenIpv4IndexOutside, {}},
        {"ipv6 index past end of file", dual_index,
         [](Bytes &f, auto &) { put32(f, 25, uint32_t(f.size() - 100)); },
         OrvaneOpenIpv6IndexOutside, {}},
        {"index high above count", dual_index,
         [](Bytes &f, const OrvaneWriterLayout &L) {
             // The IPv4 entry gets the smallest high that is out of range and the IPv6 entry the
             // largest. Opening does not look at index entries, so the lookup has to catch both.
             put32(f, index_entry(L.ipv4_index_base, 0x0A00) + 4, L.ipv4_count + 1);
             put32(f, index_entry(L.ipv6_index_base, 0x2001) + 4, 0xFFFFFFFF);
         },
         OrvaneOpenOk, {{"10.0.0.1", nullptr, nullptr}, {"2001:db8::1", nullptr, nullptr}}},
        {"index names only the closing start", v4_index,
         [](Bytes &f, const OrvaneWriterLayout &L) {
             // Low and high both name the closing start, which ends the last range and has no
             // answer of its own, so the search must not return it as a row.
             put32(f, index_entry(L.ipv4_index_base, 0x0A00), L.ipv4_count);
             put32(f, index_entry(L.ipv4_index_base, 0x0A00) + 4, L.ipv4_count);
         },
         OrvaneOpenOk, {{"10.0.0.1", nullptr, nullptr}}},
        {"ipv4_count 0", v4_index, [](Bytes &f, auto &) { put32(f, 5, 0); }, OrvaneOpenOk,
         {{"0.0.0.0", nullptr, nullptr}, {"10.0.0.1", nullptr, nullptr}}},
        {"ipv4_count 0 without index", v4_plain, [](Bytes &f, auto &) { put32(f, 5, 0); },
         OrvaneOpenOk, {{"0.0.0.0", nullptr, nullptr}, {"255.255.255.255", nullptr, nullptr}}},
        {"address below row 0: row 0 start above 0", v4_plain,
         [](Bytes &f, const OrvaneWriterLayout &L) { put32(f, row4(L, 0), 0x01000000); },
         OrvaneOpenOk, {{"0.0.0.1", nullptr, nullptr}, {"10.0.0.1", "city", "ten.city"}}},
        {"address below row 0, with index", v4_index,
         [](Bytes &f, const OrvaneWriterLayout &L) { put32(f, row4(L, 0), 0x01000000); },
         OrvaneOpenOk, {{"0.0.0.1", nullptr, nullptr}}},
        {"ipv6 row 0 start above 0", dual_plain,
         [](Bytes &f, const OrvaneWriterLayout &L) { f[row6(L, 0) + 15] = 0x01; },
         OrvaneOpenOk, {{"::", nullptr, nullptr}, {"2001:db8::1", "city", "doc.city"}}},
        {"row starts out of order", v4_plain,
         [](Bytes &f, const OrvaneWriterLayout &L) {
             // The search relies on ascending starts, so which row it lands on is not fixed here.
             // The case asks only that answers stay ordinary and agree between modes and view.
             put32(f, row4(L, 1), 0xF0000000);
             put32(f, row4(L, 5), 0x00000010);
         },
         OrvaneOpenOk, {}},
        {"ipv4 closing start 0", v4_plain,
         [](Bytes &f, const OrvaneWriterLayout &L) { put32(f, row4(L, L.ipv4_count), 0); },
         OrvaneOpenOk, {{"255.255.255.255", nullptr, nullptr}}},
        {"text pointer past end", v4_plain,
         [](Bytes &f, const OrvaneWriterLayout &L) {
             // Only the city pointer is changed. The row is still found, so the bad text reads as
             // empty while the region beside it keeps its value.
             put32(f, row4(L, ten_row) + city_column, 0xFFFFFF00);
         },
         OrvaneOpenOk, {{"10.0.0.1", "city", ""}, {"10.0.0.1", "region", "ten.region"}}},
        {"text length passing end", v4_plain,
         [](Bytes &f, const OrvaneWriterLayout &L) {
             // A text pointer is a plain offset from 0, unlike the table bases, and leads to a
             // length byte. Here that byte claims 200 bytes and a single one follows it.
             put32(f, row4(L, ten_row) + city_column, uint32_t(f.size() - 2));
             f[f.size() - 2] = 200;
         },
         OrvaneOpenOk, {{"10.0.0.1", "city", ""}}},
        {"text length one byte past end", v4_plain,
         [](Bytes &f, const OrvaneWriterLayout &L) {
             // The tightest overrun: the length byte says 3, and only the two last bytes of the
             // file come after it.
             put32(f, row4(L, ten_row) + city_column, uint32_t(f.size() - 3));
             f[f.size() - 3] = 3;
         },
         OrvaneOpenOk, {{"10.0.0.1", "city", ""}}},
        // The long country text is read at pointer + 3, which wraps to offset 1.
        {"country pointer wraps on +3", v4_plain,
         [](Bytes &f, const OrvaneWriterLayout &L) {
             // 0xFFFFFFFE + 3 is 1 in 32 bits, an offset inside the file, so the long text may
             // come out as stray bytes. The probe therefore names only the short text, whose own
             // pointer lies outside.
             put32(f, row4(L, ten_row) + 4, 0xFFFFFFFE);
         },
         OrvaneOpenOk, {{"10.0.0.1", "country_short", ""}, {"10.0.0.1", "city", "ten.city"}}},
        {"column_count 255 with a table that fits", v4_index,
         [](Bytes &f, auto &) { f[1] = 255, put32(f, 9, 65); }, OrvaneOpenOk, {}},
        {"column_count 255 on both tables", dual_index,
         [](Bytes &f, auto &) { f[1] = 255, put32(f, 9, 65), put32(f, 17, 65 + 8); },
         OrvaneOpenOk, {}},
        // The all-ones IPv6 address probes the row after the closing start, outside the file.
        {"file ends at the ipv6 closing start", dual_plain,
         [](Bytes &f, const OrvaneWriterLayout &L) { f.resize(L.text_pool_offset); },
         OrvaneOpenOk,
         {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr, nullptr},
          {"2001:db8::1", "city", ""}}},
    };
}
// clang-format on

// Every address a damaged file is asked about: the sample's lookups and a few more.
std::vector<const char *> probe_addresses() {
    std::vector<const char *> out;
    for (const SampleLookup &l : sample_lookups) out.push_back(l.address);
    for (const char *a : {"0.0.0.1", "127.0.0.1", "200.0.0.1", "2400::1", "8000::"}) {
        out.push_back(a);
    }
    return out;
}

// Finds a text member by its name through the pointers to members in test_fields. Fields that are
// not texts are skipped, and an unknown name gives null, which EXPECT_STREQ reports as a mismatch
// with the expected text.
const char *text_field(const OrvaneResult *r, const char *name) {
    for (const TestField &f : test_fields) {
        if (f.text != nullptr && std::strcmp(f.name, name) == 0) return r->*f.text;
    }
    return nullptr;
}

// Null, or 25 texts no longer than a text of the file can be.
std::string ordinary(const OrvaneResult *r) {
    // An empty string means nothing is wrong, and a null record passes: damage may turn any lookup
    // into one. Otherwise the first bad field is named.
    if (r == nullptr) return "";
    for (const TestField &f : test_fields) {
        if (f.text == nullptr) continue;
        const char *t = r->*f.text;
        if (t == nullptr) return std::string(f.name) + " is null";
        // The length is stored in one byte, so a longer text would have run past its own end.
        if (std::strlen(t) > 255) return std::string(f.name) + " is over 255 bytes";
    }
    return "";
}

class Damaged : public ::testing::TestWithParam<DamageCase> {};

// Damages a fresh copy of the sample, then opens it once per access mode, because a database takes
// its mode only once. Each round checks every address in general and then the probes of the case;
// the two rounds are compared at the end.
TEST_P(Damaged, RefusedOrHarmless) {
    const DamageCase &c = GetParam();
    OrvaneWriterLayout layout;
    // The layout describes the file before the damage. Rows and index entries are thus located
    // correctly even when a lambda has overwritten the header.
    Bytes file = build_database(sample_options(3, c.shape), sample_ranges(c.shape.ipv6), &layout);
    c.damage(file, layout);
    std::string path = write_scratch("damaged.bin", file);

    // Indexed by the access mode, with answers in the order of probe_addresses(), so equal
    // positions belong to the same address.
    std::vector<std::string> answers[2];
    for (AccessMode mode : {FileIo, MemoryCache}) {
        OrvaneDatabase *opened = nullptr;
        OrvaneOpenStatus status = OrvaneOpenOk;
        std::string printed =
            capture_stdout([&] { opened = Orvane_open_database_status(path.c_str(), &status); });
        // Ownership is taken before the first ASSERT, which returns from the test when it fails
        // and would otherwise leave the database open.
        Database db(opened);
        ASSERT_EQ(status, c.status);
        if (c.status != OrvaneOpenOk) {
            EXPECT_EQ(db, nullptr);
            EXPECT_STREQ(printed.c_str(), ORVANE_INCORRECT_FORMAT);
            // A refusal comes before any mode is chosen, so the second round would only repeat it.
            // Both answer lists stay empty and compare equal below.
            break;
        }
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(Orvane_select_access_mode(db.get(), mode), 0);
        for (const char *address : probe_addresses()) {
            Result r = lookup(db, address);
            EXPECT_EQ(ordinary(r.get()), "") << address << " mode " << mode;
            EXPECT_EQ(compare_view(db.get(), address, ORVANE_ALL_FIELDS), "") << "mode " << mode;
            answers[mode].push_back(describe(r.get()));
        }
        for (const Probe &p : c.probes) {
            Result r = lookup(db, p.address);
            if (p.field == nullptr) {
                EXPECT_EQ(r, nullptr) << p.address << " mode " << mode;
            } else {
                // ASSERT and not EXPECT, since text_field reads through the pointer.
                ASSERT_NE(r, nullptr) << p.address << " mode " << mode;
                EXPECT_STREQ(text_field(r.get(), p.field), p.value)
                    << p.address << " " << p.field << " mode " << mode;
            }
        }
    }
    // Catches a difference between the modes even for addresses without a probe, as in the case
    // with row starts out of order.
    EXPECT_EQ(answers[FileIo], answers[MemoryCache]);
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const DamageCase &c, std::ostream *out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Files, Damaged, ::testing::ValuesIn(damage_cases()),
                         [](const ::testing::TestParamInfo<DamageCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and requires them to be distinct, so two case names must
                             // differ in more than punctuation: "type 40" becomes "type_40".
                             std::string name = info.param.name;
                             for (char &ch : name) {
                                 // isalnum is undefined for negative values other than EOF, which
                                 // a plain char can hold, hence the cast.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace
