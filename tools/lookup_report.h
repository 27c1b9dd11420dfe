// How orvane-lookup shows one answer and a database's header.
#ifndef ORVANE_TOOLS_LOOKUP_REPORT_H
#define ORVANE_TOOLS_LOOKUP_REPORT_H

#include <string>

#include "orvane/orvane.h"
#include "published/network_text.h"

enum OrvaneAnswerKind {
    OrvaneAnswerFound,
    OrvaneAnswerNotFound,  // no range holds the address; the module publishes nothing
    OrvaneAnswerInvalid,   // the error result: no address, or IPv6 in an IPv4-only file
};

struct OrvaneAnswer {
    OrvaneAnswerKind kind;
    const char *address;
    const OrvaneResult *result;  // null when not found
    // ORVANE_NETWORK as the module publishes it: the found range, or the error message.
    char network[ORVANE_NETWORK_BUFFER];
    // ORVANE_CONTINENT_CODE as the module publishes it: the country's continent, "-", or the
    // error message.
    const char *continent;
};

// Looks address up; the caller releases answer.result with Orvane_release_result.
OrvaneAnswer Orvane_answer(const OrvaneDatabase *database, const char *address);

// Plain text: the address on a line of its own, then one "  field: value" line for each
// field the database type holds and the continent, or one line saying why there is no
// result.
void Orvane_report_plain(std::string *out, const OrvaneDatabase *database,
                         const OrvaneAnswer &answer);

// One JSON object and a line end. A result (found, or the error result) gives the 26
// variables in publishing order and then ORVANE_NETWORK and ORVANE_CONTINENT_CODE; not
// found gives
// {"address": ..., "found": false}.
void Orvane_report_json(std::string *out, const OrvaneAnswer &answer);

// The header as "name: value" lines.
void Orvane_report_info(std::string *out, const char *path, const OrvaneDatabase *database);

#endif
