// The Orvane BIN file format, described once.
//
// Header, at file offset 0. The reader takes the first 64 bytes as one block:
//
//   offset width field            meaning
//   0      1     db_type          database type 1..26; selects the columns of the fields
//   1      1     column_count     4-byte columns in an IPv4 row, the range start as column 1
//   2      1     header_byte_2    with format_code 0, must be at most 20
//   3      1     header_byte_3    not interpreted
//   4      1     header_byte_4    not interpreted
//   5      4     ipv4_count       rows in the IPv4 table
//   9      4     ipv4_base        position of IPv4 row 0
//   13     4     ipv6_count       rows in the IPv6 table; 0: the file is IPv4 only
//   17     4     ipv6_base        position of IPv6 row 0
//   21     4     ipv4_index_base  position of the IPv4 index; 0: none
//   25     4     ipv6_index_base  position of the IPv6 index; 0: none
//   29     1     format_code      1 accepted; 0 accepted while header_byte_2 <= 20
//   30     1     header_byte_30   not interpreted
//   31     4     header_word_31   not interpreted
//   35..63       (read, not interpreted)
//
// Two addressing rules, never to be confused:
// - A position is 1-based: position p is the byte at file offset p - 1. Header bases, row
//   and index entry addresses are positions.
// - An offset is 0-based. Text pointers stored in row columns are offsets.
//
// IPv4 row: column_count * 4 bytes; bytes 0..3 the range start (first dotted part most
// significant), then columns 2..column_count. IPv6 row: column_count * 4 + 12 bytes; bytes
// 0..15 the range start stored LEAST significant byte first, then the same columns. A range
// runs from its start up to the next row's start; after the last row stands the closing
// start (0xFFFFFFFF, or 16 bytes 0xFF).
//
// Index: 65,536 entries of 8 bytes (low row, high row, inclusive), one per value of the
// address's top 16 bits.
//
// Column kinds: latitude and longitude hold a little-endian binary32 in the column itself;
// every other field holds the offset of a text (one length byte, then that many bytes).
// The country column points at the short text; the long text starts 3 bytes later.
#ifndef ORVANE_ENGINE_FORMAT_H
#define ORVANE_ENGINE_FORMAT_H

#include <array>
#include <cstdint>
#include <cstring>

#include "orvane/fields.h"
#include "orvane/orvane.h"

constexpr uint32_t ORVANE_HEADER_SIZE = 64;
// Bytes 35..63 of the header block are not interpreted, and a table may lie there: a file
// needs only the interpreted bytes.
constexpr uint32_t ORVANE_HEADER_INTERPRETED = 35;
constexpr uint32_t ORVANE_INDEX_ENTRIES = 65536;
constexpr uint32_t ORVANE_INDEX_ENTRY_SIZE = 8;
constexpr uint32_t ORVANE_INDEX_SIZE = ORVANE_INDEX_ENTRIES * ORVANE_INDEX_ENTRY_SIZE;
constexpr uint32_t ORVANE_LONG_COUNTRY_SKIP = 3;  // long country text = country pointer + 3

enum OrvaneHeaderOffset : uint32_t {
    OrvaneHeaderDbType = 0,
    OrvaneHeaderColumnCount = 1,
    OrvaneHeaderByte2 = 2,
    OrvaneHeaderByte3 = 3,
    OrvaneHeaderByte4 = 4,
    OrvaneHeaderIpv4Count = 5,
    OrvaneHeaderIpv4Base = 9,
    OrvaneHeaderIpv6Count = 13,
    OrvaneHeaderIpv6Base = 17,
    OrvaneHeaderIpv4IndexBase = 21,
    OrvaneHeaderIpv6IndexBase = 25,
    OrvaneHeaderFormatCode = 29,
    OrvaneHeaderByte30 = 30,
    OrvaneHeaderWord31 = 31,
};

// How a field's column is read (the kind column of ORVANE_FIELD_TABLE, orvane/fields.h).
enum OrvaneFieldKind : int {
    OrvaneKindText,         // offset of a text
    OrvaneKindCountryLong,  // the country column's offset + 3
    OrvaneKindFloat,        // binary32 stored in the column
    OrvaneKindDecimalText,  // offset of a text spelling a number
};

// How each field is stored, from the table: how its column is read, and the row column (2
// or more) that holds it in each database type, 0 where the type lacks it (types 0 and 27 to
// 31 hold nothing). Indexed by OrvaneField, beside the public orvane_fields.
struct OrvaneFieldFormat {
    OrvaneFieldKind kind;
    std::array<uint8_t, ORVANE_TYPE_COUNT> columns;
};
#define ORVANE_FIELD_FORMAT(name, Enum, kind, published, ...) {OrvaneKind##kind, {0, __VA_ARGS__}},
inline constexpr OrvaneFieldFormat orvane_field_formats[OrvaneFieldCount] = {
    ORVANE_FIELD_TABLE(ORVANE_FIELD_FORMAT)};
#undef ORVANE_FIELD_FORMAT

// Unchecked little-endian loads: callers have checked that the bytes exist.
inline uint32_t Orvane_load_u32le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline float Orvane_load_f32le(const uint8_t *p) {
    uint32_t bits = Orvane_load_u32le(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
// A range start as an address is compared, most significant byte first, from its stored
// bytes (least significant first in both families; width 4 or 16).
inline void Orvane_load_start(uint8_t *most_significant_first, const uint8_t *stored,
                              uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) most_significant_first[i] = stored[width - 1 - i];
}
inline void Orvane_store_u32le(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

#endif
