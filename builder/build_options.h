// orvane-build's command line, as the input readers see it.
#ifndef ORVANE_BUILDER_BUILD_OPTIONS_H
#define ORVANE_BUILDER_BUILD_OPTIONS_H

#include <string>
#include <vector>

#include "builder/field_values.h"
#include "orvane/orvane_writer.h"

enum OrvaneHeaderMode { OrvaneHeaderAuto, OrvaneHeaderYes, OrvaneHeaderNo };

// Rows of one CSV input that overlap: the default takes the narrower range where they do for
// the headerless ASN layout and refuses them in other CSV.
enum OrvaneOverlapMode { OrvaneOverlapDefault, OrvaneOverlapNarrower, OrvaneOverlapRefuse };

struct OrvaneBuildOptions {
    OrvaneWriterOptions writer;
    int db_type = 0;  // 0: chosen from the mapped fields (keyed inputs only)
    int column_count = 0;
    bool check_only = false;
    bool print_columns = false;
    OrvaneHeaderMode header = OrvaneHeaderAuto;
    OrvaneOverlapMode overlapping_rows = OrvaneOverlapDefault;
    OrvaneFieldMap map;
    std::vector<const char *> prefer;  // --prefer FILE, in order: the first wins
    std::vector<const char *> inputs;
    const char *output = nullptr;
};

// What a build read and wrote, for the summary line.
struct OrvaneBuildCounts {
    uint64_t read[2] = {};     // records or networks read: IPv4, IPv6
    uint64_t written[2] = {};  // ranges given to the writer
    bool networks = false;     // read[] counts networks (MMDB input): always summed up
    uint64_t joined = 0;       // pieces whose fields came from more than one input
};

// The input's name in messages: "stdin" for "-".
inline const char *Orvane_input_name(const char *path) {
    return path[0] == '-' && path[1] == '\0' ? "stdin" : path;
}

#endif
