// Range search: boundaries, error results and the same answers in every kind of file and
// both storage modes.
#include <gtest/gtest.h>

#include "engine/test_steps.h"  // the family searches, error results
#include "tests/engine/sample_database.h"

namespace {

struct Variant {
    SampleShape shape;
    AccessMode mode;
};

std::string name_of(const Variant &v) {
    return std::string(v.shape.ipv6 ? "Dual" : "Ipv4Only") + (v.shape.index ? "Index" : "NoIndex") +
           (v.mode == MemoryCache ? "MemoryCache" : "FileIo");
}
std::string variant_name(const ::testing::TestParamInfo<Variant> &info) {
    return name_of(info.param);
}
void PrintTo(const Variant &v, std::ostream *out) {
    *out << name_of(v);
}

class SearchVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(SearchVariants, EveryLookupGivesItsAnswer) {
    const Variant &v = GetParam();
    const uint8_t type = 26;  // every field, so a column mix-up shows anywhere
    Database db = open_in_mode(write_sample("sample.bin", type, v.shape), v.mode);
    ASSERT_NE(db, nullptr);
    for (const SampleLookup &l : sample_lookups) {
        Result r = lookup(db, l.address);
        EXPECT_EQ(check_answer(r.get(), type, v.shape.ipv6 ? l.dual : l.ipv4_only), "")
            << "address " << l.address;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllFiles, SearchVariants,
    ::testing::Values(Variant{{false, false}, FileIo}, Variant{{false, false}, MemoryCache},
                      Variant{{false, true}, FileIo}, Variant{{false, true}, MemoryCache},
                      Variant{{true, false}, FileIo}, Variant{{true, false}, MemoryCache},
                      Variant{{true, true}, FileIo}, Variant{{true, true}, MemoryCache}),
    variant_name);

// An index entry whose first row lies above its last names no rows: every address of the
// block finds nothing, and the neighbouring blocks are untouched.
TEST(Search, EmptyIndexBlockFindsNothing) {
    OrvaneWriterLayout layout;
    Bytes file = build_database(sample_options(3, {true, true}), sample_ranges(true), &layout);
    auto empty_block = [&](uint32_t index_base, uint32_t block) {
        uint64_t entry = uint64_t(index_base) - 1 + uint64_t(block) * 8;
        put32(file, entry, get32(file, entry + 4) + 1);  // low = high + 1
    };
    empty_block(layout.ipv4_index_base, 0x0A00);  // 10.0.x.x
    empty_block(layout.ipv6_index_base, 0x2001);  // 2001:xxxx::
    std::string path = write_scratch("empty-block.bin", file);

    for_each_mode(path, [&](const Database &db, AccessMode mode) {
        EXPECT_EQ(lookup(db, "10.0.0.0"), nullptr) << mode;
        EXPECT_EQ(lookup(db, "10.0.255.255"), nullptr) << mode;
        EXPECT_EQ(check_answer(lookup(db, "10.1.0.0").get(), 3, "ten"), "") << mode;
        EXPECT_EQ(lookup(db, "2001:db8::1"), nullptr) << mode;
        EXPECT_EQ(check_answer(lookup(db, "::1").get(), 3, "loop"), "") << mode;
    });
}

TEST(Search, FamilySearchesCalledDirectly) {
    Database db = open_in_mode(write_sample("dual.bin", 3, {true, true}), FileIo);
    ASSERT_NE(db, nullptr);
    OrvaneAddress ten = Orvane_parse_address("10.1.2.3");
    EXPECT_EQ(
        check_answer(Result(Orvane_search_ipv4(db.get(), ORVANE_ALL_FIELDS, ten)).get(), 3, "ten"),
        "");
    OrvaneAddress doc = Orvane_parse_address("2001:db8::5");
    EXPECT_EQ(check_answer(Result(Orvane_search_ipv6(db.get(), 0x8, doc)).get(), 3, "doc", 0x8),
              "");

    // An IPv6 search in a file without IPv6 rows reads nothing and finds nothing.
    Database v4 = open_in_mode(write_sample("v4.bin", 3, {false, true}), FileIo);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(Result(Orvane_search_ipv6(v4.get(), ORVANE_ALL_FIELDS, doc)), nullptr);
}

TEST(ErrorResult, EveryTextIsItsOwnCopyOfTheMessage) {
    Result r(Orvane_error_result(ORVANE_INVALID_ADDRESS));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(check_answer(r.get(), 26, ORVANE_INVALID_ADDRESS), "");
    std::vector<const char *> seen;
    for (const TestField &f : test_fields) {
        if (f.text == nullptr) continue;
        const char *text = r.get()->*f.text;
        for (const char *other : seen) EXPECT_NE(text, other) << f.name << " shares its text";
        seen.push_back(text);
    }
    EXPECT_EQ(seen.size(), 25u);
    Orvane_release_result(nullptr);  // accepted, does nothing
}

}  // namespace
