// A module for the tests only: it plays another module that sets variables of mod_orvane's
// names before mod_orvane runs, and shows the request's tables entry by entry, duplicates and
// order included (mod_lua's tables and a CGI environment fold duplicate names together).
//
//   X-Preset: NAME=VALUE;NAME=VALUE...   each pair is added twice to the environment and
//                                        the notes, first of all post-read-request hooks
//   SetHandler table-probe               answers "env|notes TAB name TAB value" per entry
#define AP_HAVE_DESIGNATED_INITIALIZER

#include <cstring>

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "http_protocol.h"
#include "apr_strings.h"
#include "apr_tables.h"
// clang-format on

static int preset(request_rec *request) {
    const char *header = apr_table_get(request->headers_in, "X-Preset");
    if (header == nullptr) return DECLINED;
    char *state = nullptr;
    for (char *pair = apr_strtok(apr_pstrdup(request->pool, header), ";", &state); pair != nullptr;
         pair = apr_strtok(nullptr, ";", &state)) {
        char *equals = std::strchr(pair, '=');
        if (equals == nullptr) continue;
        *equals = '\0';
        for (int copy = 0; copy < 2; ++copy) {
            apr_table_add(request->subprocess_env, pair, equals + 1);
            apr_table_add(request->notes, pair, equals + 1);
        }
    }
    return DECLINED;
}

static void show(request_rec *request, const char *label, const apr_table_t *table) {
    const apr_array_header_t *entries = apr_table_elts(table);
    const auto *entry = reinterpret_cast<const apr_table_entry_t *>(entries->elts);
    for (int e = 0; e < entries->nelts; ++e) {
        ap_rvputs(request, label, "\t", entry[e].key, "\t", entry[e].val, "\n", nullptr);
    }
}

static int probe(request_rec *request) {
    if (request->handler == nullptr || std::strcmp(request->handler, "table-probe") != 0) {
        return DECLINED;
    }
    ap_set_content_type(request, "text/plain");
    show(request, "env", request->subprocess_env);
    show(request, "notes", request->notes);
    return OK;
}

static void register_hooks(apr_pool_t *) {
    ap_hook_post_read_request(preset, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    ap_hook_handler(probe, nullptr, nullptr, APR_HOOK_MIDDLE);
}

extern "C" __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA table_probe_module;
::module AP_MODULE_DECLARE_DATA table_probe_module = {
    STANDARD20_MODULE_STUFF, nullptr, nullptr, nullptr, nullptr, nullptr, register_hooks,
    AP_MODULE_FLAG_NONE,
};
