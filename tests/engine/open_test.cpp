// Opening: the header check and the two messages it prints on standard output.
#include <gtest/gtest.h>

#include "engine/database.h"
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
