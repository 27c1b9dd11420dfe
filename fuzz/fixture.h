// The fixed databases that the address and header targets look up, and the answer each
// address must get from them, computed from the range list rather than from the file.
//
// Both databases cover their whole address space: labelled ranges at pseudo-random cut
// points (fixed seed), every third segment left as a gap that the writer fills with "-".
#ifndef ORVANE_FUZZ_FIXTURE_H
#define ORVANE_FUZZ_FIXTURE_H

#include <string>

#include "orvane/orvane.h"

enum OrvaneFixtureDb : int {
    OrvaneFixtureDual,      // type 26, IPv4 and IPv6 tables, both indexed
    OrvaneFixtureIpv4Only,  // type 3, IPv4 table only, no index
    OrvaneFixtureDbCount
};

struct OrvaneFixture {
    // [database][mode]: the same file opened twice, one handle per storage mode.
    OrvaneDatabase *db[OrvaneFixtureDbCount][2];
};

// Builds the files once per process (in memory files) and opens them; aborts when that fails.
const OrvaneFixture &Orvane_fuzz_fixture();

// The city text a lookup of address must return from database, or false when the lookup
// must find nothing. address is of kind 4 or 6.
bool Orvane_fuzz_expected_city(OrvaneFixtureDb database, const OrvaneAddress &address,
                               std::string *city);

// Looks text up in every fixture database and storage mode, and checks each answer: the
// error results for invalid texts and for IPv6 in the IPv4-only file, otherwise the range
// that holds the address. Both modes must agree. Aborts on any difference.
void Orvane_fuzz_check_lookup(const char *text);

#endif
