// The request hook: the request's lookup (request_lookup.h) published as variables into the
// tables the server's scope mode names.
#include "module/annotate.h"

#include <strings.h>

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "apr_tables.h"
// clang-format on

#include "module/request_lookup.h"
#include "module/settings.h"
#include "published/published_variables.h"

// Removes from table the variables of variables (a bit set over orvane_published_names),
// under the names they are published by (names), that it already holds, set by another
// module or a rule earlier in the request, so that each name stands once after publishing.
// One pass over the table finds them; only names found are removed, so the usual request,
// whose tables hold none, pays no scan per name.
static void remove_earlier(apr_table_t *table, uint32_t variables, const char *const *names) {
    const apr_array_header_t *entries = apr_table_elts(table);
    const auto *entry = reinterpret_cast<const apr_table_entry_t *>(entries->elts);
    uint32_t found = 0;
    for (int e = 0; e < entries->nelts; ++e) {
        const char *key = entry[e].key;
        if (key == nullptr) continue;
        if (names == orvane_published_names) {
            // Every published name opens with "ORVANE_": most keys are told apart by their
            // first letter, without a call.
            if ((key[0] | 0x20) != 'o') continue;
            int index = Orvane_published_index(key);
            if (index >= 0) found |= uint32_t(1) << index;
            continue;
        }
        for (uint32_t left = variables; left != 0; left &= left - 1) {
            int i = __builtin_ctz(left);
            if (strcasecmp(key, names[i]) == 0) found |= uint32_t(1) << i;
        }
    }
    found &= variables;
    for (int i = 0; found != 0; ++i, found >>= 1) {
        if (found & 1) apr_table_unset(table, names[i]);
    }
}

// The values live in the request's pool and the names in the configuration's, so
// apr_table_addn takes both as they are: nothing is copied, and no entry is searched for.
static void publish(apr_table_t *table, const OrvaneServerSettings *settings,
                    const OrvaneRequestLookup *lookup) {
    remove_earlier(table, settings->variables, settings->names);
    for (uint32_t left = settings->variables; left != 0; left &= left - 1) {
        int i = __builtin_ctz(left);
        apr_table_addn(table, settings->names[i], lookup->values[i]);
    }
}

int Orvane_annotate_request(request_rec *request) {
    const OrvaneServerSettings *settings = Orvane_settings_of(request->server);
    const OrvaneRequestLookup *lookup =
        Orvane_request_lookup(request, Orvane_variable_fields(settings->variables));
    // Off, no database, no address, or no range holds the address: nothing is published.
    if (lookup == nullptr || lookup->status == OrvaneLookupNotFound) return OK;
    if (settings->scope_mode & ScopeEnvironment) {
        publish(request->subprocess_env, settings, lookup);
    }
    if (settings->scope_mode & ScopeNotes) publish(request->notes, settings, lookup);
    return OK;
}
