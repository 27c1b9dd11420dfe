// Turns one CSV record into a range for the writer, checking everything a record can get
// wrong on its own and against the previous range of its family, so that each message can
// name what is wrong in the operator's terms.
//
// Family: a range is IPv6 when either end is an IPv6 text or an integer above 4294967295;
// its integer ends are then 128-bit numbers. Otherwise it is IPv4. An IPv4 text paired with
// an IPv6 end is refused.
#ifndef ORVANE_BUILDER_CSV_RANGE_H
#define ORVANE_BUILDER_CSV_RANGE_H

#include <array>
#include <cstdint>
#include <string>

#include "builder/csv_columns.h"
#include "builder/csv_reader.h"
#include "builder/range_end.h"
#include "orvane/orvane_writer.h"

struct OrvaneCsvFamilyState {
    bool any = false;
    std::array<uint8_t, 16> from{}, to{};  // previous range, most significant byte first
    uint64_t line = 0;                     // its line
};

struct OrvaneCsvRangeState {
    int db_type = 0;
    OrvaneCsvColumns columns{};
    bool overlaps_allowed = false;  // rows sorted by from may overlap (resolved by the caller)
    OrvaneCsvFamilyState ipv4, ipv6;
};

void Orvane_csv_range_init(OrvaneCsvRangeState *state, int db_type);

// True when the record's first field is no address and no integer, does not start with a
// digit, holds no colon, and holds a character that addresses are not written with (such
// as the r of "from"): a header line.
bool Orvane_csv_is_header(const OrvaneCsvRecord &record);

// Checks the field count of a header line.
bool Orvane_csv_check_header(const OrvaneCsvRangeState *state, const OrvaneCsvRecord &record,
                             std::string *error);

// Sets the family and ends of range, checking them against the previous range of the
// family (line is the record's, for messages).
bool Orvane_csv_set_ends(OrvaneCsvRangeState *state, const OrvaneRangeEnd &from,
                         const OrvaneRangeEnd &to, uint64_t line, OrvaneWriterRange *range,
                         std::string *error);

// Checks one field's text and moves it into range (coordinates parsed into the floats).
bool Orvane_csv_set_field(int field, std::string *text, OrvaneWriterRange *range,
                          std::string *error);

// A field's text in double quotes for messages, shortened when long.
std::string Orvane_csv_quoted(const std::string &text);

// Fills range from record (whose field strings it may take over). false with a message.
bool Orvane_csv_to_range(OrvaneCsvRangeState *state, OrvaneCsvRecord *record,
                         OrvaneWriterRange *range, std::string *error);

#endif
