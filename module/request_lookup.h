// The one lookup of a request, shared by every part of the module that needs the client's
// answer: the request hook that publishes the variables, access rules, and whatever runs in a
// later phase. The first caller looks the address up; later callers in the same request, and
// its subrequests and internal redirects, reuse the answer kept in the request's
// request_config.
#ifndef ORVANE_MODULE_REQUEST_LOOKUP_H
#define ORVANE_MODULE_REQUEST_LOOKUP_H

// clang-format off
#include "httpd.h"
// clang-format on

#include "orvane/orvane.h"
#include "published/published_variables.h"

// How the lookup of a request came out.
enum OrvaneLookupStatus : int {
    OrvaneLookupNotFound = 0,  // no range holds the address: nothing is published
    OrvaneLookupFound = 1,
    OrvaneLookupError = -1,  // the text is no address (or IPv6 in an IPv4 file): every
                             // text value holds the error message, the numbers 0.000000
};

// The answer of one request, in the request's pool; read-only for callers.
struct OrvaneRequestLookup {
    OrvaneLookupStatus status;
    // Fields (FieldMask bits) whose values are filled; the others are null. A field the
    // database type lacks is filled all the same, with the unavailable text.
    FieldMask fields;
    // Indexed as orvane_published_names: [0] the address text looked up ("ORVANE_IP"),
    // [1 + f] field f (OrvaneField) exactly as the module publishes it: NUL-terminated,
    // numbers written with "%f"; [ORVANE_NETWORK_VARIABLE] the range (ORVANE_NETWORK_FIELD
    // in fields) and [ORVANE_CONTINENT_VARIABLE] the continent (ORVANE_CONTINENT_FIELD), or
    // the error message. Every value lives as long as the request. Only [0]
    // is set when status is OrvaneLookupNotFound.
    const char *values[ORVANE_VARIABLE_COUNT];
    // Where the answer came from, so that a subrequest or an internal redirect reuses it
    // only for the same server settings and address.
    const void *settings;
    // The database every field of the answer comes from, held for the request: fields
    // fetched later come from the same version of the file, even after a reload.
    const OrvaneDatabase *database;
};

// The answer for request, with at least the fields of mask filled (ORVANE_ALL_FIELDS for
// all; ORVANE_NETWORK_FIELD asks for the range, ORVANE_CONTINENT_FIELD the continent). Null
// when the module is off for the request's server, the server has no database, or the
// request has no address. The address is chosen as the request hook chooses it
// (OrvaneDetectProxy included). The database is searched at most once per request for a
// given field: a second call asking for fields already filled costs no search, and one
// asking for more fetches only those. A subrequest or internal redirect of a request that
// already looked the same address up for the same server takes that answer over. Call it
// from the request's own thread, like everything that touches a request_rec.
const OrvaneRequestLookup *Orvane_request_lookup(request_rec *request, FieldMask mask);

// The value of field f (an OrvaneField below OrvaneFieldSupplement1) in lookup, or null when
// the field was not asked for or nothing was found.
inline const char *Orvane_request_value(const OrvaneRequestLookup *lookup, int field) {
    return lookup->values[1 + field];
}

#endif
