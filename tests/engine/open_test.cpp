// Opening: the header check and the two messages it prints on standard output.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/database.h"
#include "engine/test_steps.h"
#include "tests/engine/sample_database.h"

namespace {

// The messages exactly as users see them: the refusal has no line end, the other one has.
constexpr const char *refused_message =
    "Incorrect Orvane BIN file format. Please make sure that you are using the latest Orvane "
    "BIN file.";

struct HeaderCase {
    uint8_t format_code;
    uint8_t header_byte_2;
    bool accepted;
};

TEST(Open, FormatCodeAndHeaderByte2DecideAcceptance) {
    const HeaderCase cases[] = {
        {1, 200, true},                 // format 1: header byte 2 plays no part
        {1, 0, true},   {0, 20, true},  // format 0: accepted up to 20
        {0, 0, true},   {0, 21, false}, {0, 255, false},
        {2, 0, false},  {2, 20, false}, {255, 10, false},
    };
    for (const HeaderCase &c : cases) {
        OrvaneWriterOptions options = sample_options(3, {false, false});
        options.format_code = c.format_code;
        options.header_byte_2 = c.header_byte_2;
        std::string path = write_database("header.bin", options, sample_ranges(false));
        OrvaneDatabase *db = nullptr;
        OrvaneOpenStatus status = OrvaneOpenOk;
        std::string printed =
            capture_stdout([&] { db = Orvane_open_database_status(path.c_str(), &status); });
        Database owned(db);
        SCOPED_TRACE(::testing::Message() << "format_code " << int(c.format_code)
                                          << ", header_byte_2 " << int(c.header_byte_2));
        if (c.accepted) {
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(status, OrvaneOpenOk);
            EXPECT_EQ(printed, "");
            EXPECT_EQ(db->format_code, c.format_code);
            EXPECT_EQ(db->header_byte_2, c.header_byte_2);
            EXPECT_EQ(check_answer(lookup(owned, "10.0.0.1").get(), 3, "ten"), "");
        } else {
            EXPECT_EQ(db, nullptr);
            EXPECT_EQ(status, OrvaneOpenBadFormatCode);
            EXPECT_EQ(printed, refused_message);
        }
    }
}

TEST(Open, PublicEntryPrintsTheRefusal) {
    OrvaneWriterOptions options = sample_options(3, {false, false});
    options.format_code = 7;
    std::string path = write_database("refused.bin", options, sample_ranges(false));
    OrvaneDatabase *db = nullptr;
    EXPECT_EQ(capture_stdout([&] { db = Orvane_open_database(path.c_str()); }), refused_message);
    EXPECT_EQ(db, nullptr);
}

TEST(Open, MissingFilePrintsItsPathWithOneLineEnd) {
    std::string path = scratch_path("no-such-file.bin");
    OrvaneDatabase *db = nullptr;
    OrvaneOpenStatus status = OrvaneOpenOk;
    std::string printed =
        capture_stdout([&] { db = Orvane_open_database_status(path.c_str(), &status); });
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(status, OrvaneOpenCannotOpen);
    EXPECT_EQ(printed, "Orvane library error in opening database " + path + ".\n");
}

// The message goes to the stream the caller names, or nowhere, and never to standard
// output then; failure->message names it either way.
TEST(Open, MessagesGoWhereTheCallerSays) {
    OrvaneWriterOptions options = sample_options(3, {false, false});
    options.format_code = 7;
    const std::string refused = write_database("refused.bin", options, sample_ranges(false));
    const std::string missing = scratch_path("no-such-file.bin");
    const std::string good =
        write_database("good.bin", sample_options(3, {false, false}), sample_ranges(false));
    struct Case {
        std::string path;
        OrvaneOpenMessage message;
        std::string text;
    };
    const Case cases[] = {
        {refused, OrvaneMessageIncorrectFormat, refused_message},
        {missing, OrvaneMessageOpenFailed,
         "Orvane library error in opening database " + missing + ".\n"},
        {good, OrvaneMessageNone, ""},
    };
    for (const Case &c : cases) {
        for (bool to_stream : {true, false}) {
            SCOPED_TRACE(c.path + (to_stream ? " to a stream" : " to nowhere"));
            FILE *stream = to_stream ? std::tmpfile() : nullptr;
            OrvaneOpenFailure failure;
            OrvaneDatabase *db = nullptr;
            std::string printed = capture_stdout(
                [&] { db = Orvane_open_database_messages_to(c.path.c_str(), &failure, stream); });
            Database owned(db);
            EXPECT_EQ(db != nullptr, c.message == OrvaneMessageNone);
            EXPECT_EQ(printed, "");
            EXPECT_EQ(failure.message, c.message);
            if (stream != nullptr) {
                std::string written(256, '\0');
                std::rewind(stream);
                written.resize(std::fread(written.data(), 1, written.size(), stream));
                std::fclose(stream);
                EXPECT_EQ(written, c.text);
            }
        }
    }
}

// A file with ipv6_count 0 has no IPv6 table: whatever its ipv6_base and ipv6_index_base
// hold (other producers leave anything there), it opens, answers IPv4 as usual and gives
// the IPv4-only error for IPv6 addresses (regression: an ipv6_index_base outside the file
// was refused).
TEST(Open, Ipv4OnlyFileIgnoresItsIpv6Bases) {
    OrvaneWriterLayout layout;
    const Bytes written =
        build_database(sample_options(3, {false, true}), sample_ranges(false), &layout);
    ASSERT_EQ(layout.ipv6_count, 0u);
    const uint32_t size = uint32_t(written.size());
    const uint32_t values[] = {0, 1, layout.ipv4_base, size / 2, size, size + 1, 0xFFFFFFFF};
    for (uint32_t ipv6_base : values) {
        for (uint32_t ipv6_index_base : values) {
            Bytes file = written;
            put32(file, 17, ipv6_base);
            put32(file, 25, ipv6_index_base);
            SCOPED_TRACE(::testing::Message()
                         << "ipv6_base " << ipv6_base << ", ipv6_index_base " << ipv6_index_base);
            for_each_mode(
                write_scratch("ipv4-only.bin", file), [](const Database &db, AccessMode mode) {
                    for (const SampleLookup &l : sample_lookups) {
                        EXPECT_EQ(check_answer(lookup(db, l.address).get(), 3, l.ipv4_only), "")
                            << l.address << " mode " << mode;
                    }
                });
        }
    }
}

// Bytes 35 to 63 of the header block are not interpreted, so a table may lie there and a
// file may be shorter than the block: a type 1 file of 56 bytes whose one row sits at
// position 36.
TEST(Open, FileShorterThanTheHeaderBlock) {
    Bytes file(35, 0);
    file[0] = 1;         // db_type
    file[1] = 2;         // column_count
    file[29] = 1;        // format_code
    put32(file, 5, 1);   // ipv4_count
    put32(file, 9, 36);  // ipv4_base
    const uint8_t rest[] = {
        0,    0,    0,    0,    47,  0,   0,   0,  // row 0: start 0.0.0.0, country at offset 47
        0xFF, 0xFF, 0xFF, 0xFF,                    // closing start
        2,    'N',  'Z',  5,    'K', 'i', 'w', 'i', 's',  // short and long country texts
    };
    file.insert(file.end(), std::begin(rest), std::end(rest));
    ASSERT_EQ(file.size(), 56u);
    for_each_mode(write_scratch("short.bin", file), [](const Database &db, AccessMode mode) {
        Result r = lookup(db, "203.0.113.9");
        ASSERT_NE(r, nullptr) << mode;
        EXPECT_STREQ(r->country_short, "NZ") << mode;
        EXPECT_STREQ(r->country_long, "Kiwis") << mode;
    });
    file.resize(34);  // the interpreted bytes themselves must be there
    OrvaneOpenStatus status = OrvaneOpenOk;
    std::string path = write_scratch("short.bin", file);
    capture_stdout([&] { Database(Orvane_open_database_status(path.c_str(), &status)); });
    EXPECT_EQ(status, OrvaneOpenShortHeader);
}

TEST(Open, HandleHoldsEveryHeaderValue) {
    OrvaneWriterOptions options = sample_options(5, {true, true});
    options.header_byte_2 = 20;
    options.header_byte_3 = 3;
    options.header_byte_4 = 4;
    OrvaneWriterLayout layout;
    Bytes file = build_database(options, sample_ranges(true), &layout);
    file[30] = 0x5A;               // not interpreted, kept
    put32(file, 31, 0x01020304u);  // not interpreted, kept
    Database db(Orvane_open_database(write_scratch("header-values.bin", file).c_str()));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->db_type, 5);
    EXPECT_EQ(db->column_count, 6);
    EXPECT_EQ(db->header_byte_2, 20);
    EXPECT_EQ(db->header_byte_3, 3);
    EXPECT_EQ(db->header_byte_4, 4);
    EXPECT_EQ(db->format_code, 1);
    EXPECT_EQ(db->header_byte_30, 0x5A);
    EXPECT_EQ(db->header_word_31, 0x01020304u);
    EXPECT_EQ(db->ipv4_count, layout.ipv4_count);
    EXPECT_EQ(db->ipv4_base, layout.ipv4_base);
    EXPECT_EQ(db->ipv6_count, layout.ipv6_count);
    EXPECT_EQ(db->ipv6_base, layout.ipv6_base);
    EXPECT_EQ(db->ipv4_index_base, layout.ipv4_index_base);
    EXPECT_EQ(db->ipv6_index_base, layout.ipv6_index_base);
    EXPECT_EQ(db->access_mode, FileIo);
    EXPECT_EQ(db->memory_image, nullptr);
    Orvane_close_database(nullptr);  // accepted, does nothing
}

}  // namespace
