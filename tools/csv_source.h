// A CSV file as one source of a merged build (tools/range_merge.h): read once per family,
// so that each family's ranges come out in order whatever the file interleaves. Each row's
// values go to the writer as a handle of their own.
#ifndef ORVANE_TOOLS_CSV_SOURCE_H
#define ORVANE_TOOLS_CSV_SOURCE_H

#include <memory>
#include <string>

#include "tools/build_options.h"
#include "tools/csv_named.h"
#include "tools/csv_reader.h"
#include "tools/range_merge.h"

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
    OrvaneWriter *writer = nullptr;
    uint64_t rows = 0;  // of its family
    ~OrvaneCsvSource();
};

// Reads the first line of path: whether it is a header, and the fields the file gives
// (named columns, or the type's own). false with a message; *status the exit status.
bool Orvane_csv_source_fields(const OrvaneBuildOptions &options, const char *path,
                              OrvaneFieldSet *fields, int *status, std::string *error);

// Opens path for the ranges of family, into writer (of type db_type).
bool Orvane_csv_source_open(OrvaneCsvSource *source, const OrvaneBuildOptions &options,
                            const char *path, int family, int db_type, OrvaneWriter *writer,
                            std::string *error);

#endif
