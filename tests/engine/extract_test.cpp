// Field extraction: which fields each type yields, masks, coordinates, elevation, and texts
// at the limits of their length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/test_steps.h"
#include "tests/engine/sample_database.h"

namespace {

// Every type 1..26, each field with its own value: the fields a type holds come from their
// columns, the others hold the unavailable text or 0 (type 7: no coordinates although
// asked for; type 1: only the two country texts; type 26: the supplements too).
TEST(Extract, EveryTypeYieldsItsOwnFields) {
    for (uint8_t type = 1; type <= 26; ++type) {
        std::string path = write_sample("type.bin", type, {true, false});
        for_each_mode(path, [&](const Database &db, AccessMode mode) {
            EXPECT_EQ(check_answer(lookup(db, "10.2.3.4").get(), type, "ten"), "")
                << "type " << int(type) << " mode " << mode;
            EXPECT_EQ(check_answer(lookup(db, "2001:db8::1").get(), type, "doc"), "")
                << "type " << int(type) << " mode " << mode;
        });
    }
}

TEST(Extract, MaskSelectsFields) {
    const FieldMask masks[] = {
        0x00000002,  // country_long alone: country_short unavailable though its column exists
        0,           // nothing: 25 unavailable texts, three zeros
        0xF0000000,  // bits 28..31 ask for nothing
        0x00040060,  // the three numbers
        0x0E000000,  // the supplements
    };
    std::string path = write_sample("mask.bin", 26, {false, true});
    for_each_mode(path, [&](const Database &db, AccessMode mode) {
        for (FieldMask mask : masks) {
            EXPECT_EQ(check_answer(lookup(db, "10.0.0.1", mask).get(), 26, "ten", mask), "")
                << std::hex << "mask 0x" << mask << " mode " << mode;
        }
    });
}

// Coordinates are the column's bytes taken as a little-endian binary32.
TEST(Extract, CoordinatesComeFromTheColumnBytes) {
    OrvaneWriterLayout layout;
    Bytes file = build_database(sample_options(5, {false, false}),
                                {test_range4("0.0.0.0", "255.255.255.255", "all")}, &layout);
    uint64_t row = layout.ipv4_base - 1;
    const uint8_t latitude[4] = {0x00, 0x00, 0x80, 0x3F};   // 1.0
    const uint8_t longitude[4] = {0x00, 0x00, 0xC0, 0xBF};  // -1.5
    std::memcpy(&file[row + (5 - 1) * 4], latitude, 4);     // type 5: latitude in column 5
    std::memcpy(&file[row + (6 - 1) * 4], longitude, 4);    // longitude in column 6
    std::string path = write_scratch("coordinates.bin", file);
    for_each_mode(path, [&](const Database &db, AccessMode mode) {
        Result r = lookup(db, "8.8.8.8");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->latitude, 1.0f) << mode;
        EXPECT_EQ(r->longitude, -1.5f) << mode;
        EXPECT_EQ(r->elevation, 0.0f) << mode;  // type 5 has no elevation
    });
}

// A row handed over by its bytes (FileIo) or its position (MemoryCache) yields what the
// lookup of an address in it gives; a position past the image has no columns to read.
TEST(Extract, RowGivenByItsBytesOrItsPosition) {
    OrvaneWriterLayout layout;
    Bytes file = build_database(sample_options(24, {false, false}),
                                {test_range4("0.0.0.0", "255.255.255.255", "all")}, &layout);
    uint32_t position = layout.ipv4_base + 4;  // the columns after the range start
    const uint8_t *columns = &file[position - 1];
    std::string path = write_scratch("row_by_position.bin", file);
    for_each_mode(path, [&](const Database &db, AccessMode mode) {
        Result want = lookup(db, "8.8.8.8");
        Result got(Orvane_extract_fields(db.get(), columns, ORVANE_ALL_FIELDS, position));
        EXPECT_EQ(describe(got.get()), describe(want.get())) << mode;
    });
    Database db = open_in_mode(path, MemoryCache);
    ASSERT_NE(db, nullptr);
    Result outside(
        Orvane_extract_fields(db.get(), columns, ORVANE_ALL_FIELDS, uint32_t(file.size())));
    ASSERT_NE(outside, nullptr);
    EXPECT_STREQ(outside->city, ORVANE_UNAVAILABLE);
}

// The number the text spells, as atof reads it: the plain decimals that are read without
// atof (at the edges of that shortcut: 15 and 16 digits, points at either end, signs, -0) give
// atof's float bit for bit, and so do the texts left to atof.
TEST(Extract, ElevationIsTheNumberItsTextSpells) {
    struct Case {
        const char *text;
        float elevation;
    };
    auto atof_of = [](const char *text) { return Case{text, float(std::atof(text))}; };
    const Case cases[] = {{"125", 125.0f},
                          {"-3.5", -3.5f},
                          {"", 0.0f},
                          {"abc", 0.0f},
                          {" 42m", 42.0f},
                          atof_of("0.1"),
                          atof_of("8848.86"),
                          atof_of("-0.0"),
                          atof_of(".5"),
                          atof_of("5."),
                          atof_of("-.25"),
                          atof_of("1.2.3"),
                          atof_of("+7"),
                          atof_of("0.000000000000001"),
                          atof_of("123456789012345"),
                          atof_of("1234567890123456"),
                          atof_of("99999999999999.9"),
                          atof_of("-"),
                          atof_of("."),
                          atof_of("1e3"),
                          atof_of("3.4028235e38")};
    std::vector<OrvaneWriterRange> ranges;
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        OrvaneWriterRange r = Orvane_writer_ipv4_range(i << 24, (i << 24) | 0xFFFFFF, "x");
        r.texts[OrvaneFieldElevation] = cases[i].text;
        ranges.push_back(r);
    }
    OrvaneWriterOptions options;
    options.db_type = 21;
    options.ipv4_index = false;
    std::string path = write_database("elevation.bin", options, ranges);
    for_each_mode(path, [&](const Database &db, AccessMode mode) {
        for (uint32_t i = 0; i < std::size(cases); ++i) {
            std::string address = std::to_string(i) + ".1.2.3";
            Result r = lookup(db, address.c_str());
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(std::memcmp(&r->elevation, &cases[i].elevation, sizeof(float)), 0)
                << '"' << cases[i].text << "\" " << r->elevation << " " << mode;
        }
    });
}

// A 255-byte text is whole in both modes, also when it is the last text of the file, where
// the 256-byte block of a FileIo text read runs past the end; a 0-length text is empty.
TEST(Extract, LongestAndEmptyTexts) {
    OrvaneWriterRange r = Orvane_writer_ipv4_range(0x0A000000, 0x0AFFFFFF, "x");
    r.texts[OrvaneFieldRegion] = "";
    r.texts[OrvaneFieldCity] = std::string(255, 'c');  // pooled last: the gap's "-" came first
    OrvaneWriterOptions options;
    options.db_type = 3;
    OrvaneWriterLayout layout;
    Bytes file = build_database(options, {r}, &layout);
    ASSERT_EQ(file[file.size() - 256], 255);  // the city text ends the file
    std::string path = write_scratch("long-text.bin", file);
    for_each_mode(path, [&](const Database &db, AccessMode mode) {
        Result found = lookup(db, "10.0.0.1");
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->region, "") << mode;
        EXPECT_EQ(std::string(found->city), std::string(255, 'c')) << mode;
        char *text = Orvane_read_text(db.get(), uint32_t(file.size() - 256));
        EXPECT_EQ(std::strlen(text), 255u) << mode;
        std::free(text);
    });
}

}  // namespace
