// The sample database most engine tests share: a few IPv4 and IPv6 ranges with gaps,
// adjacent ranges and ranges at both ends of the address space, and the answers that every
// variant of it must give.
#ifndef ORVANE_TESTS_ENGINE_SAMPLE_DATABASE_H
#define ORVANE_TESTS_ENGINE_SAMPLE_DATABASE_H

#include <string>
#include <vector>

#include "tests/engine/test_support.h"

// Which tables the sample file carries.
struct SampleShape {
    bool ipv6;   // an IPv6 table besides the IPv4 one
    bool index;  // index tables for the families present
};

std::vector<OrvaneWriterRange> sample_ranges(bool ipv6);
OrvaneWriterOptions sample_options(uint8_t db_type, SampleShape shape);
// Writes the sample database of db_type and shape; returns its path.
std::string write_sample(const std::string &name, uint8_t db_type, SampleShape shape);

// One lookup and its answer in an IPv4+IPv6 file and in an IPv4-only one (see check_answer
// for how answers are written).
struct SampleLookup {
    const char *address;
    const char *dual;
    const char *ipv4_only;
};
extern const std::vector<SampleLookup> sample_lookups;

#endif
