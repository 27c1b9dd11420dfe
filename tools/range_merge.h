// Joins the ranges of several inputs into one writer: per family, the sources' ranges in
// ascending order, neighbours with the same values handle joined into one range, and ranges of
// two sources that overlap refused with both named.
#ifndef ORVANE_TOOLS_RANGE_MERGE_H
#define ORVANE_TOOLS_RANGE_MERGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/orvane_writer.h"
#include "tools/field_values.h"

using OrvaneU128 = unsigned __int128;

struct OrvaneSourceRange {
    OrvaneU128 from, to;  // inclusive; IPv4 ranges in the low 32 bits
    uint32_t value;       // the writer's values handle (Orvane_writer_values)
    int prefix;           // the network's prefix length, or -1 for a range of no network
};

enum OrvaneSourceStatus { OrvaneSourceNext, OrvaneSourceEnd, OrvaneSourceError };

// A stream of the ranges of one family, ascending and not overlapping among themselves.
struct OrvaneRangeSource {
    std::string name;  // for messages: the input's path, and which part of it
    int family;        // 4 or 6
    void *state;
    OrvaneSourceStatus (*next)(void *state, OrvaneSourceRange *range, std::string *error);
};

struct OrvaneMergeCounts {
    uint64_t read = 0;     // ranges taken from the sources
    uint64_t written = 0;  // ranges given to the writer, after joining
};

// Reads every source of family to its end into writer.
bool Orvane_merge_sources(const std::vector<OrvaneRangeSource *> &sources, int family,
                          OrvaneWriter *writer, OrvaneMergeCounts *counts, std::string *error);

// "1.2.3.0/24", or "1.2.3.4-1.2.3.9" for a range of no network.
std::string Orvane_range_text(int family, const OrvaneSourceRange &range);

#endif
