// The request hook: the request's lookup (request_lookup.h) published as variables into the
// tables the server's scope mode names.
#include "module/annotate.h"

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "apr_tables.h"
// clang-format on

#include "module/published_variables.h"
#include "module/request_lookup.h"
#include "module/settings.h"

// Each value is set in every table the scope names. apr_table_set copies name and value,
// which is more than the values, already in the request's pool, need.
static void publish(const request_rec *request, int32_t scope_mode,
                    const OrvaneRequestLookup *lookup) {
    for (int i = 0; i < ORVANE_PUBLISHED_COUNT; ++i) {
        if (scope_mode & ScopeEnvironment) {
            apr_table_set(request->subprocess_env, orvane_published_names[i], lookup->values[i]);
        }
        if (scope_mode & ScopeNotes) {
            apr_table_set(request->notes, orvane_published_names[i], lookup->values[i]);
        }
    }
}

int annotate_request(request_rec *request) {
    const OrvaneRequestLookup *lookup = Orvane_request_lookup(request, ORVANE_ALL_FIELDS);
    // Off, no database, no address, or no range holds the address: nothing is published.
    if (lookup == nullptr || lookup->status == OrvaneLookupNotFound) return OK;
    publish(request, settings_of(request->server)->scope_mode, lookup);
    return OK;
}
