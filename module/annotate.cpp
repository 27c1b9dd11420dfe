// The request hook: the address choice, one lookup, and the variables published into the
// tables the server's scope mode names.
#include "module/annotate.h"

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "apr_tables.h"
// clang-format on

#include "engine/orvane.h"
#include "module/client_address.h"
#include "module/published_variables.h"
#include "module/settings.h"

static const char *request_header(void *headers_in, const char *name) {
    return apr_table_get(static_cast<const apr_table_t *>(headers_in), name);
}

// Each value is made once and set in every table the scope names, so a number is formatted
// once however many tables receive it. apr_table_set copies name and value, so nothing
// published refers to the result or to the number buffer.
static void publish(const request_rec *request, int32_t scope_mode, const OrvaneResult *result,
                    const char *address) {
    char number[ORVANE_NUMBER_BUFFER];
    for (int i = 0; i < ORVANE_PUBLISHED_COUNT; ++i) {
        const char *value = Orvane_published_value(result, address, i, number);
        if (scope_mode & ScopeEnvironment) {
            apr_table_set(request->subprocess_env, orvane_published_names[i], value);
        }
        if (scope_mode & ScopeNotes)
            apr_table_set(request->notes, orvane_published_names[i], value);
    }
}

int annotate_request(request_rec *request) {
    const OrvaneServerSettings *settings = settings_of(request->server);
    if (!settings->enabled) return OK;
    OrvaneDatabase *database = current_database(settings, request);
    if (database == nullptr) return OK;

    const char *address = Orvane_choose_client_address(settings->detect_proxy != 0, request_header,
                                                       request->headers_in, request->useragent_ip);
    if (address == nullptr) return OK;
    OrvaneResult *result = Orvane_lookup_all(database, address);
    if (result == nullptr) return OK;  // no range holds the address: nothing is published

    publish(request, settings->scope_mode, result, address);
    Orvane_release_result(result);
    return OK;
}
