// Counters of the lookups the module makes for requests: how each came out and how long it
// took. Lock-free: every count is a relaxed atomic addition on one of a few stripes (chosen
// by the CPU the thread runs on), so threads seldom share a cache line.
//
// The stripes live in a shared anonymous segment that the server's parent makes for each
// configuration generation before it starts its children: the totals are those of every
// process of the generation. When no segment can be had, each process counts in its own
// memory and the totals are those of the process that reads them.
#ifndef ORVANE_MODULE_COUNTERS_H
#define ORVANE_MODULE_COUNTERS_H

#include <cstdint>

// clang-format off
#include "httpd.h"
#include "apr_pools.h"
// clang-format on

enum OrvaneLookupOutcome : int {
    OrvaneOutcomeFound = 0,
    OrvaneOutcomeNotFound,  // no range holds the address
    OrvaneOutcomeInvalid,   // the text is no address
    OrvaneOutcomeError,     // any other error result (IPv6 in a file without IPv6 rows)
    OrvaneOutcomeCount
};

struct OrvaneCounterTotals {
    uint64_t outcomes[OrvaneOutcomeCount];
    uint64_t lookups;      // the sum of outcomes
    uint64_t nanoseconds;  // time spent in those lookups
    bool shared;           // summed over all processes of the generation
};

// The post_config hook: makes the counters of a new configuration generation, from zero, in
// a segment of pconf, before children exist.
int Orvane_counters_create(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp,
                           server_rec *main_server);

// A monotonic clock reading, for timing a lookup.
uint64_t Orvane_counter_clock();

// Counts one lookup that took nanoseconds.
void Orvane_count_lookup(OrvaneLookupOutcome outcome, uint64_t nanoseconds);

OrvaneCounterTotals Orvane_counters_read();

#endif
