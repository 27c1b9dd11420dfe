// CSV with named columns: a header line names the columns, and each field is taken from the
// column of its own name or the one --map gives, in any order; other columns are ignored.
// The range is a network column in CIDR form (1.2.3.0/24, 2001:db8::/32) or from and to.
#ifndef ORVANE_BUILDER_CSV_NAMED_H
#define ORVANE_BUILDER_CSV_NAMED_H

#include <string>

#include "builder/country_names.h"
#include "builder/csv_range.h"
#include "builder/field_values.h"

struct OrvaneCsvNamed {
    size_t count = 0;  // fields of the header
    int network = -1, from = -1, to = -1;
    int column_of[OrvaneFieldCount];  // -1: not read
    OrvaneFieldSet mapped{};          // fields read from columns
    OrvaneFieldSet shared{};          // their column also gives another field: copied
    bool names_from_codes = false;    // country_long from country_short through iso-codes
    bool quiet = false;               // setup prints nothing
    OrvaneCountryNames countries;
};

// True when the header and map ask for named columns: --map was given, or the header has a
// network column.
bool Orvane_csv_wants_names(const OrvaneCsvRecord &header, const OrvaneFieldMap &map);

// A sentence naming the first header column that reads as a column the build would read
// (network, from, to, a field, a --map source) only once a space or a byte-order mark around
// it is taken off ("city ", a second mark before "network"); empty when there is none.
std::string Orvane_csv_stray_header_name(const OrvaneCsvRecord &header, const OrvaneFieldMap &map);

// Finds the columns, refusing a stray header name and a name that two columns read share.
// *db_type 0 becomes the smallest type that holds the mapped fields; a given one that lacks
// some is said once on standard error. false with a message.
bool Orvane_csv_named_setup(OrvaneCsvNamed *named, const OrvaneCsvRecord &header,
                            const OrvaneFieldMap &map, int *db_type, std::string *error);

// Fills range from record. Fields of the type that no column gives are "-".
bool Orvane_csv_named_to_range(OrvaneCsvNamed *named, OrvaneCsvRangeState *state,
                               OrvaneCsvRecord *record, OrvaneWriterRange *range,
                               std::string *error);

// Parses "1.2.3.0/24" or "2001:db8::/32" into from and to; false with a message.
bool Orvane_parse_network(const std::string &text, OrvaneRangeEnd *from, OrvaneRangeEnd *to,
                          std::string *error);

#endif
