// A CSV file as one source of a merged build (builder/range_merge.h): read once per family,
// so that each family's ranges come out in order whatever the file interleaves. Each row's
// values go into the source's own value table.
//
// The headerless ASN layout (first,last,asn,organisation: two addresses, a number, a name,
// as in the asn-ipv4.csv and asn-ipv6.csv of @ip-location-db/asn) is read as from, to, asn
// and as without --type or --map. Its published files have rows that overlap rows before
// them; where they do, the narrower range is taken (of two of one size, the later row), and
// one notice counts them. --overlapping-rows refuse refuses them instead, and
// --overlapping-rows narrower applies the rule to other CSV, which refuses them by default.
#ifndef ORVANE_BUILDER_CSV_SOURCE_H
#define ORVANE_BUILDER_CSV_SOURCE_H

#include <memory>
#include <string>
#include <vector>

#include "builder/build_options.h"
#include "builder/csv_named.h"
#include "builder/csv_reader.h"
#include "builder/exit_status.h"
#include "builder/range_merge.h"

struct OrvaneCsvSource {
    OrvaneRangeSource source;
    const OrvaneBuildOptions *options = nullptr;
    const char *path = nullptr;
    OrvaneCsvReader reader;
    bool started = false, header = false, by_name = false;
    std::unique_ptr<OrvaneCsvNamed> named;
    OrvaneCsvRangeState state;
    OrvaneCsvRecord record;
    OrvaneWriterRange range{};
    OrvaneFieldSet gives{};  // the fields its columns give, of the type's
    OrvaneValueTable values;
    // Overlapping rows: those that cover the next address, and the row read ahead.
    std::vector<OrvaneSourceRange> open;
    OrvaneSourceRange ahead{};
    bool have_ahead = false, ended = false, past_top = false;
    OrvaneU128 at = 0;
    uint64_t overlapping = 0;
    ~OrvaneCsvSource();
};

// True when a CSV record is a row of the headerless ASN layout.
bool Orvane_csv_asn_row(const OrvaneCsvRecord &record);

// True when the first line of path is such a row (false when it cannot be read).
bool Orvane_csv_file_is_asn(const char *path);

// Reads the first line of path: whether it is a header, and the fields the file gives
// (named columns, the ASN layout's or the type's own). false with a message; *status the
// exit status.
bool Orvane_csv_source_fields(const OrvaneBuildOptions &options, const char *path,
                              OrvaneFieldSet *fields, int *status, std::string *error);

// Opens path for the ranges of family, for a database of db_type.
bool Orvane_csv_source_open(OrvaneCsvSource *source, const OrvaneBuildOptions &options,
                            const char *path, int family, int db_type, std::string *error);

#endif
