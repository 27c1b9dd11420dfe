// The column layout of every database type, and the addressing rules of the format pinned
// by one file written byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/format.h"
#include "engine/test_steps.h"
#include "tests/engine/test_support.h"

namespace {

TEST(ColumnLayout, EveryFieldOfEveryTypeSitsInItsColumn) {
    for (unsigned type = 0; type < 32; ++type) {
        for (int f = 0; f < TEST_FIELD_COUNT; ++f) {
            EXPECT_EQ(Orvane_field_column(f, type), expected_column(type, test_fields[f].name))
                << "type " << type << ", " << test_fields[f].name;
        }
        EXPECT_EQ(Orvane_highest_column(type), expected_highest_column(type)) << "type " << type;
    }
}

TEST(ColumnLayout, TypesWithoutFields) {
    for (unsigned type : {0u, 27u, 31u, 32u, 40u, 255u}) {
        for (int f = 0; f < TEST_FIELD_COUNT; ++f) {
            EXPECT_EQ(Orvane_field_column(f, type), 0) << "type " << type << ", field " << f;
        }
    }
}

// A second, independent statement of one field's wandering column.
TEST(ColumnLayout, IspColumnPerType) {
    const int isp_column[27] = {0, 0, 3, 0, 5, 0, 7, 5, 7, 0, 8, 0, 9, 0,
                                9, 0, 9, 0, 9, 7, 9, 0, 9, 7, 9, 9, 9};
    for (unsigned type = 0; type <= 26; ++type) {
        EXPECT_EQ(Orvane_field_column(OrvaneFieldIsp, type), isp_column[type]) << "type " << type;
    }
}

// A type 3 file (column_count 4: 16-byte IPv4 rows, 28-byte IPv6 rows) with no index. The
// text pool stands before the tables, so a text pointer read as a position, or a base read
// as an offset, lands on other bytes and gives other answers.
// clang-format off
const uint8_t worked_example[] = {
    // header, offsets 0..63
    3,                       // 0 db_type
    4,                       // 1 column_count
    20, 1, 2,                // 2..4 header bytes
    2, 0, 0, 0,              // 5 ipv4_count 2
    124, 0, 0, 0,            // 9 ipv4_base: position 124 = offset 123
    2, 0, 0, 0,              // 13 ipv6_count 2
    160, 0, 0, 0,            // 17 ipv6_base: position 160 = offset 159
    0, 0, 0, 0,              // 21 ipv4_index_base: none
    0, 0, 0, 0,              // 25 ipv6_index_base: none
    1,                       // 29 format_code
    0, 0, 0, 0, 0,           // 30..34
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // text pool, offsets 64..122
    1, '-', 0,               // 64 short country "-"
    1, '-',                  // 67 long country "-", also the gap rows' region and city
    2, 'N', 'L',             // 69 short "NL"
    11, 'N', 'e', 't', 'h', 'e', 'r', 'l', 'a', 'n', 'd', 's',  // 72 long
    13, 'N', 'o', 'o', 'r', 'd', '-', 'H', 'o', 'l', 'l', 'a', 'n', 'd',  // 84
    9, 'A', 'm', 's', 't', 'e', 'r', 'd', 'a', 'm',  // 98
    2, 'J', 'P',             // 108 short "JP"
    5, 'J', 'a', 'p', 'a', 'n',  // 111 long
    5, 'T', 'o', 'k', 'y', 'o',  // 117 region and city
    // IPv4 rows, offset 123: start, country, region, city
    0, 0, 0, 0,    64, 0, 0, 0,  67, 0, 0, 0,  67, 0, 0, 0,   // row 0: 0.0.0.0
    0, 0, 0, 10,   69, 0, 0, 0,  84, 0, 0, 0,  98, 0, 0, 0,   // row 1: 10.0.0.0
    0xFF, 0xFF, 0xFF, 0xFF,                                   // closing start
    // IPv6 rows, offset 159: 16-byte start stored least significant byte first
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,           // row 0: ::
    64, 0, 0, 0,  67, 0, 0, 0,  67, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB8, 0x0D, 0x01, 0x20,  // row 1: 2001:db8::
    108, 0, 0, 0,  117, 0, 0, 0,  117, 0, 0, 0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,           // closing start
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};
// clang-format on
static_assert(sizeof worked_example == 231);

struct WorkedLookup {
    const char *address;
    const char *country_short, *country_long, *region, *city;
};

TEST(WorkedExample, PositionsAreOneBasedAndTextPointersZeroBased) {
    const WorkedLookup lookups[] = {
        {"9.255.255.255", "-", "-", "-", "-"},
        {"10.0.0.0", "NL", "Netherlands", "Noord-Holland", "Amsterdam"},
        {"255.255.255.255", "NL", "Netherlands", "Noord-Holland", "Amsterdam"},
        {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "-", "-", "-", "-"},
        {"2001:db8::", "JP", "Japan", "Tokyo", "Tokyo"},
        {"::ffff:10.1.1.1", "NL", "Netherlands", "Noord-Holland", "Amsterdam"},
    };
    std::string path =
        write_scratch("worked.bin", Bytes(std::begin(worked_example), std::end(worked_example)));
    for_each_mode(path, [&](const Database &db, AccessMode mode) {
        for (const WorkedLookup &l : lookups) {
            Result r = lookup(db, l.address);
            ASSERT_NE(r, nullptr) << l.address;
            EXPECT_STREQ(r->country_short, l.country_short) << l.address << " mode " << mode;
            EXPECT_STREQ(r->country_long, l.country_long) << l.address << " mode " << mode;
            EXPECT_STREQ(r->region, l.region) << l.address << " mode " << mode;
            EXPECT_STREQ(r->city, l.city) << l.address << " mode " << mode;
            EXPECT_STREQ(r->isp, ORVANE_UNAVAILABLE);
            EXPECT_EQ(r->latitude, 0.0f);
        }
        EXPECT_EQ(lookup(db, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), nullptr);
    });
}

TEST(ReadPrimitives, Uint128ReversesTheStoredBytes) {
    std::string path =
        write_scratch("worked.bin", Bytes(std::begin(worked_example), std::end(worked_example)));
    Database db = open_in_mode(path, FileIo);
    ASSERT_NE(db, nullptr);
    uint8_t stored[16], out[16];
    for (int i = 0; i < 16; ++i) stored[i] = uint8_t(i);
    EXPECT_EQ(Orvane_read_uint128(out, db.get(), stored, 0, 1), out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 15 - i) << i;

    // In MemoryCache the bytes are the image's at the position: IPv6 row 1's start.
    Database memory = open_in_mode(path, MemoryCache);
    ASSERT_NE(memory, nullptr);
    const uint8_t doc[16] = {0x20, 0x01, 0x0D, 0xB8};
    EXPECT_EQ(Orvane_read_uint128(out, memory.get(), nullptr, 0, 159 + 28 + 1), out);
    EXPECT_EQ(std::memcmp(out, doc, 16), 0);
}

// The searches read each stored start least significant byte first: with row 1's starts
// stored as the bytes 1 2 3 4 (IPv4) and 00 01 .. 0F (IPv6), an address just below the start
// is in row 0 and the start itself in row 1, and the start read the other way round is in
// row 0, through the plain search (FileIo) and the tree (MemoryCache).
TEST(ReadPrimitives, RangeStartsAreStoredLeastSignificantByteFirst) {
    Bytes file(std::begin(worked_example), std::end(worked_example));
    for (uint8_t i = 0; i < 4; ++i) file[123 + 16 + i] = uint8_t(i + 1);  // IPv4 row 1
    for (uint8_t i = 0; i < 16; ++i) file[159 + 28 + i] = i;              // IPv6 row 1
    std::string path = write_scratch("byte-order.bin", file);
    struct Case {
        const char *address, *country;
    };
    const Case cases[] = {
        {"4.3.2.0", "-"},
        {"4.3.2.1", "NL"},
        {"1.2.3.4", "-"},
        {"f0e:d0c:b0a:908:706:504:302:ff", "-"},
        {"f0e:d0c:b0a:908:706:504:302:100", "JP"},
        {"f0e:d0c:b0a:908:706:504:302:101", "JP"},
        {"1:203:405:607:809:a0b:c0d:e0f", "-"},
    };
    for_each_mode(path, [&](const Database &db, AccessMode mode) {
        for (const Case &c : cases) {
            OrvaneAddress address = Orvane_parse_address(c.address);
            Result r(address.kind == 4 ? Orvane_search_ipv4(db.get(), ORVANE_ALL_FIELDS, address)
                                       : Orvane_search_ipv6(db.get(), ORVANE_ALL_FIELDS, address));
            ASSERT_NE(r, nullptr) << c.address << " mode " << mode;
            EXPECT_STREQ(r->country_short, c.country) << c.address << " mode " << mode;
        }
    });
}

}  // namespace
