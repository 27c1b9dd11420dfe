// The writer's own logic: gap rows, texts pooled once, the ranges it refuses, and why a
// finish fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "tests/engine/sample_database.h"

namespace {

OrvaneWriterOptions type3() {
    OrvaneWriterOptions options;
    options.db_type = 3;
    return options;
}

TEST(Writer, GapsBecomeRowsOfDashes) {
    OrvaneWriterLayout layout;
    Bytes file = build_database(type3(),
                                {test_range4("10.0.0.0", "10.0.0.255", "a"),
                                 test_range4("10.0.1.0", "10.0.1.255", "b"),  // adjacent
                                 test_range4("10.0.3.0", "10.0.3.255", "c")},
                                &layout);
    // gap, a, b, gap, c, gap
    EXPECT_EQ(layout.ipv4_count, 6u);
    EXPECT_EQ(layout.ipv6_count, 0u);
    Database db = open_in_mode(write_scratch("gaps.bin", file), FileIo);
    ASSERT_NE(db, nullptr);
    const SampleLookup lookups[] = {
        {"0.0.0.0", "-", nullptr},  {"9.255.255.255", "-", nullptr},   {"10.0.0.0", "a", nullptr},
        {"10.0.1.0", "b", nullptr}, {"10.0.2.0", "-", nullptr},        {"10.0.3.255", "c", nullptr},
        {"10.0.4.0", "-", nullptr}, {"255.255.255.255", "-", nullptr},
    };
    for (const SampleLookup &l : lookups) {
        EXPECT_EQ(check_answer(lookup(db, l.address).get(), 3, l.dual), "") << l.address;
    }
}

// The top address of each family is the closing start itself, so a range that ends just
// below it leaves nothing for a closing gap row (regression: the writer added a gap row
// starting at the closing start, an empty range).
TEST(Writer, RangesUpToTheTopAddressNeedNoClosingGap) {
    struct Case {
        OrvaneWriterRange range;
        const char *top;  // looked up: in the range, or nowhere (null)
        const char *answer;
    };
    const Case cases[] = {
        {test_range4("0.0.0.0", "255.255.255.255", "all"), "255.255.255.255", "all"},
        {test_range4("0.0.0.0", "255.255.255.254", "all"), "255.255.255.255", "all"},
        {test_range6("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "all"),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr},
        {test_range6("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "all"),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr},
    };
    for (const Case &c : cases) {
        OrvaneWriterOptions options = type3();
        options.ipv4_index = options.ipv6_index = false;
        OrvaneWriterLayout layout;
        Bytes file = build_database(options, {c.range}, &layout);
        EXPECT_EQ(c.range.family == 4 ? layout.ipv4_count : layout.ipv6_count, 1u) << c.top;
        Database db = open_in_mode(write_scratch("top.bin", file), MemoryCache);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(check_answer(lookup(db, c.top).get(), 3, c.answer), "") << c.top;
    }
}

size_t count_of(const Bytes &file, const std::string &text) {
    size_t n = 0;
    for (auto it = file.begin();
         (it = std::search(it, file.end(), text.begin(), text.end())) != file.end(); ++it) {
        ++n;
    }
    return n;
}

TEST(Writer, SharedTextsAreWrittenOnce) {
    auto pool_size = [](uint32_t ranges) {
        std::vector<OrvaneWriterRange> list;
        for (uint32_t i = 1; i <= ranges; ++i) {
            list.push_back(Orvane_writer_ipv4_range(i << 24, (i << 24) | 0xFFFF, "Sharedtown"));
        }
        OrvaneWriterLayout layout;
        Bytes file = build_database(type3(), list, &layout);
        // Once as the long country text (right after its short text), once for region and
        // city together.
        EXPECT_EQ(count_of(file, "Sharedtown"), 2u) << ranges << " ranges";
        return file.size() - layout.text_pool_offset;
    };
    EXPECT_EQ(pool_size(5), pool_size(1));
}

TEST(Writer, RefusesWhatItCannotWrite) {
    auto with_text = [](int field, size_t length) {
        OrvaneWriterRange r = test_range4("2.0.0.0", "2.0.0.255", "b");
        r.texts[field] = std::string(length, 'x');
        return r;
    };
    struct Case {
        const char *name;
        OrvaneWriterRange second;  // added after 1.0.0.0 - 1.255.255.255
        const char *message;
    };
    const Case cases[] = {
        {"unsorted", test_range4("0.0.0.0", "0.0.0.255", "b"),
         "range 1: range is out of order or overlaps the previous one"},
        {"overlap", test_range4("1.255.0.0", "2.0.0.0", "b"),
         "range 1: range is out of order or overlaps the previous one"},
        {"from above to", test_range4("3.0.0.1", "3.0.0.0", "b"), "range 1: from is above to"},
        {"text of 256 bytes", with_text(OrvaneFieldCity, 256), "range 1: city over 255 bytes"},
        {"short country of 3 bytes", with_text(OrvaneFieldCountryShort, 3),
         "range 1: country short code over 2 bytes: \"xxx\""},
        {"ipv4 range at the closing start", test_range4("255.255.255.255", "255.255.255.255", "b"),
         "range 1: range starts at the top address, which the closing start takes"},
        {"ipv6 range at the closing start",
         test_range6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "b"),
         "range 1: range starts at the top address, which the closing start takes"},
    };
    for (const Case &c : cases) {
        Bytes out;
        std::string error;
        EXPECT_FALSE(Orvane_write_database(
            type3(), {test_range4("1.0.0.0", "1.255.255.255", "a"), c.second}, &out, &error))
            << c.name;
        EXPECT_EQ(error, c.message) << c.name;
    }
    // A text of 255 bytes, the most a length byte can count, is written.
    Bytes out;
    std::string error;
    EXPECT_TRUE(Orvane_write_database(type3(), {with_text(OrvaneFieldCity, 255)}, &out, &error))
        << error;
    // Types outside 1..26, and too few columns for the type.
    for (uint8_t type : {0, 27, 40}) {
        OrvaneWriterOptions options;
        options.db_type = type;
        EXPECT_FALSE(Orvane_write_database(options, {}, &out, &error)) << int(type);
    }
    OrvaneWriterOptions narrow = type3();
    narrow.column_count = 3;
    EXPECT_FALSE(Orvane_write_database(narrow, {}, &out, &error));
}

// orvane-build tells an input too large for the format (exit 1) from a file it cannot
// write (exit 2) by the failure, not by the message.
TEST(Writer, FinishTellsTooLargeFromUnwritable) {
    std::string folder = scratch_path("finish-failures");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Rows of 255 columns are 1020 bytes: 4.3 million of them pass 4 GiB, while sharing one
    // set of values keeps the writer's memory near 35 MB.
    OrvaneWriterOptions wide;
    wide.column_count = 255;
    OrvaneWriter *writer = Orvane_writer_new(wide);
    ASSERT_NE(writer, nullptr);
    std::string error;
    uint32_t handle = 0;
    ASSERT_TRUE(
        Orvane_writer_values(writer, test_range4("0.0.0.0", "0.0.0.0", "a"), &handle, &error));
    OrvaneWriterRange ends = test_range4("0.0.0.0", "0.0.0.0", "a");
    for (uint32_t at = 0; at < 4300000; ++at) {
        ends.ipv4_from = ends.ipv4_to = at;
        ASSERT_TRUE(Orvane_writer_add_row(writer, ends, handle, &error)) << error;
    }
    OrvaneWriterFailure failure = OrvaneWriterUnwritable;
    std::string path = folder + "/large.bin";
    EXPECT_FALSE(
        Orvane_writer_finish_file(writer, path.c_str(), &error, nullptr, nullptr, &failure));
    Orvane_writer_free(writer);
    EXPECT_EQ(failure, OrvaneWriterTooLarge);
    EXPECT_EQ(error, "the database would pass 4 GiB");
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing is written, not even a start";

    writer = Orvane_writer_new(type3());
    ASSERT_TRUE(Orvane_writer_add(writer, test_range4("1.0.0.0", "1.0.0.255", "a"), &error));
    failure = OrvaneWriterTooLarge;
    path = folder + "/no/such/folder/small.bin";
    EXPECT_FALSE(
        Orvane_writer_finish_file(writer, path.c_str(), &error, nullptr, nullptr, &failure));
    Orvane_writer_free(writer);
    EXPECT_EQ(failure, OrvaneWriterUnwritable);
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
