// Joins the ranges of several inputs into one writer, per family: the ranges are cut at every
// boundary of every input, and each piece takes each field from the input whose range there
// holds it. Two inputs holding one field for one address is refused with both named, unless
// one of them ranks higher (--prefer); two parts of one input overlapping is always refused.
// Neighbouring pieces with the same values become one range. Each step looks at the head of
// each source once, so time and memory grow with the ranges read, not the addresses.
#ifndef ORVANE_BUILDER_RANGE_MERGE_H
#define ORVANE_BUILDER_RANGE_MERGE_H

#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "builder/field_values.h"
#include "orvane/orvane_writer.h"

using OrvaneU128 = unsigned __int128;

struct OrvaneSourceRange {
    OrvaneU128 from, to;  // inclusive; IPv4 ranges in the low 32 bits
    uint32_t value;       // a value id in the source's value space
    int prefix;           // the network's prefix length, or -1 for a range of no network
};

enum OrvaneSourceStatus { OrvaneSourceNext, OrvaneSourceEnd, OrvaneSourceError };

// A stream of the ranges of one family, ascending and not overlapping among themselves.
struct OrvaneRangeSource {
    std::string name;  // for messages: the input's path, and which part of it
    int family;        // 4 or 6
    void *state;
    OrvaneSourceStatus (*next)(void *state, OrvaneSourceRange *range, std::string *error);
    int input = 0;  // index of the input it is part of (OrvaneMergeInputs)
    int space = 0;  // index of the value space its ids belong to
    // What it has read of its input: rows or networks, which are fewer than its ranges
    // where rows overlap and are cut into pieces.
    uint64_t read = 0;
};

// The values that sources' ids stand for, already reduced to the type's fields; each one
// given to the writer the first time a piece uses it.
struct OrvaneValueSpace {
    const OrvaneValueTable *table = nullptr;
    std::vector<uint32_t> handles;  // id -> writer handle; UINT32_MAX until used
};

struct OrvaneMergeInputs {
    std::vector<OrvaneValueSpace> spaces;
    std::vector<std::string> names;  // per input, for messages
    std::vector<int> rank;           // per input: lower wins a shared field; INT_MAX: unranked
    // Pieces where several inputs meet: their ids -> the writer handle of the joined values.
    std::unordered_map<std::string, uint32_t> joined;
};

struct OrvaneMergeCounts {
    uint64_t read = 0;     // rows or networks the sources read
    uint64_t written = 0;  // ranges given to the writer, after joining
    uint64_t joined = 0;   // of the pieces, those whose fields came from more than one input
};

// Reads every source of family to its end into writer.
bool Orvane_merge_sources(const std::vector<OrvaneRangeSource *> &sources, int family,
                          OrvaneMergeInputs *inputs, OrvaneWriter *writer,
                          OrvaneMergeCounts *counts, std::string *error);

// "1.2.3.0/24", or "1.2.3.4-1.2.3.9" for a range of no network.
std::string Orvane_range_text(int family, const OrvaneSourceRange &range);

// The same for from..to: as a network when it is exactly one.
std::string Orvane_span_text(int family, OrvaneU128 from, OrvaneU128 to);

#endif
