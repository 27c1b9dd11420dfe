// The lookup that copies nothing: the same answers as Orvane_lookup for every type, file
// shape, storage mode and family; its return values; where its texts live and how long.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/engine/sample_database.h"

namespace {

const SampleShape shapes[] = {{true, true}, {true, false}, {false, true}, {false, false}};

// Masks that split the country column, ask for numbers only, for texts beyond every short
// type, or for nothing.
const FieldMask masks[] = {ORVANE_ALL_FIELDS, 0, 0x2, 0x1 | 0x8 | 0x20, 0x40000, 0x0F800000};

class ViewPerType : public ::testing::TestWithParam<int> {};

TEST_P(ViewPerType, SameAnswerAsLookup) {
    const uint8_t type = uint8_t(GetParam());
    for (const SampleShape &shape : shapes) {
        for_each_mode(write_sample("view.bin", type, shape), [&](const Database &db, AccessMode) {
            for (const SampleLookup &l : sample_lookups) {
                for (FieldMask mask : masks) EXPECT_EQ(compare_view(db.get(), l.address, mask), "");
            }
        });
    }
}

// Types 0 and 40, which the writer refuses, are among the damaged files (damaged_test.cpp),
// which compare the view too.
INSTANTIATE_TEST_SUITE_P(Types, ViewPerType, ::testing::Range(1, 27));

struct Outcome {
    const char *address;
    int found;
    const char *city;  // the view's city text
};

TEST(View, ReturnValuesAndTheirTexts) {
    const Outcome dual[] = {
        {"10.0.0.1", 1, "ten.city"},
        {"11.0.0.0", 1, "-"},  // a gap row is a row
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, ""},
        {"1.2.3", -1, ORVANE_INVALID_ADDRESS},
        {"", -1, ORVANE_INVALID_ADDRESS},
    };
    const Outcome ipv4_only[] = {
        {"::1", -1, ORVANE_IPV6_MISSING},
        {"::ffff:10.0.0.1", 1, "ten.city"},
    };
    auto check = [](const std::string &path, const auto &outcomes) {
        for_each_mode(path, [&](const Database &db, AccessMode mode) {
            auto view = std::make_unique<OrvaneView>();
            for (const Outcome &o : outcomes) {
                EXPECT_EQ(Orvane_lookup_view(db.get(), o.address, ORVANE_ALL_FIELDS, view.get()),
                          o.found)
                    << o.address << " mode " << mode;
                EXPECT_EQ(std::string(view->city.data, view->city.length), o.city) << o.address;
                if (o.found != 1) {
                    EXPECT_EQ(view->latitude, 0.0f) << o.address;
                }
            }
        });
    };
    check(write_sample("dual.bin", 3, {true, true}), dual);
    check(write_sample("v4.bin", 3, {false, false}), ipv4_only);
}

TEST(View, NullDatabaseOrViewFindsNothing) {
    auto view = std::make_unique<OrvaneView>();
    EXPECT_EQ(Orvane_lookup_view(nullptr, "10.0.0.1", ORVANE_ALL_FIELDS, view.get()), 0);
    EXPECT_EQ(view->country_short.length, 0u);
    Database db = open_in_mode(write_sample("null.bin", 3, {true, true}), MemoryCache);
    EXPECT_EQ(Orvane_lookup_view(db.get(), "10.0.0.1", ORVANE_ALL_FIELDS, nullptr), 0);
}

// MemoryCache texts stay valid while the database is open, whatever else is looked up;
// FileIo texts live in the view and change when the view is filled again.
TEST(View, TextsLiveInTheImageOrInTheView) {
    std::string path = write_sample("life.bin", 26, {true, true});
    for_each_mode(path, [&](const Database &db, AccessMode mode) {
        auto first = std::make_unique<OrvaneView>();
        auto second = std::make_unique<OrvaneView>();
        ASSERT_EQ(Orvane_lookup_view(db.get(), "10.0.0.1", ORVANE_ALL_FIELDS, first.get()), 1);
        OrvaneText city = first->city;
        ASSERT_EQ(Orvane_lookup_view(db.get(), "2001:db8::1", ORVANE_ALL_FIELDS, second.get()), 1);
        EXPECT_EQ(std::string(city.data, city.length), "ten.city");
        EXPECT_EQ(std::string(second->city.data, second->city.length), "doc.city");

        ASSERT_EQ(Orvane_lookup_view(db.get(), "1.2.3.4", ORVANE_ALL_FIELDS, first.get()), 1);
        const char *storage = first->storage;
        bool in_view = city.data >= storage && city.data < storage + sizeof first->storage;
        EXPECT_EQ(in_view, mode == FileIo);
        if (mode == MemoryCache) {
            EXPECT_EQ(std::string(city.data, city.length), "ten.city");
        }
        EXPECT_EQ(std::string(first->city.data, first->city.length), "onetwo.city");
    });
}

// Lengths count every byte: a text holding NUL bytes and the longest text, both modes.
TEST(View, LengthsCountEveryByte) {
    OrvaneWriterRange r = test_range4("10.0.0.0", "10.255.255.255", "ten");
    r.texts[OrvaneFieldCity] = std::string("a\0b", 3);
    r.texts[OrvaneFieldRegion] = std::string(255, 'r');
    OrvaneWriterOptions options;
    options.db_type = 3;
    for_each_mode(write_database("bytes.bin", options, {r}), [&](const Database &db, AccessMode) {
        auto view = std::make_unique<OrvaneView>();
        ASSERT_EQ(Orvane_lookup_view(db.get(), "10.1.2.3", ORVANE_ALL_FIELDS, view.get()), 1);
        EXPECT_EQ(std::string(view->city.data, view->city.length), std::string("a\0b", 3));
        EXPECT_EQ(std::string(view->region.data, view->region.length), std::string(255, 'r'));
        EXPECT_EQ(compare_view(db.get(), "10.1.2.3", ORVANE_ALL_FIELDS), "");
    });
}

}  // namespace
