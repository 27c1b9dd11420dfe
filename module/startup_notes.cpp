#include "module/startup_notes.h"

#include <cstring>

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_main.h"
#include "apr_pools.h"
#include "apr_strings.h"
#include "apr_tables.h"
// clang-format on

#include "module/settings.h"

namespace {

constexpr const char *notes_key = "mod_orvane startup notes";

struct StartupNote {
    server_rec *server;
    const char *text;
};

apr_array_header_t *notes_of(apr_pool_t *pconf, bool create) {
    void *found = nullptr;
    apr_pool_userdata_get(&found, notes_key, pconf);
    if (found == nullptr && create) {
        found = apr_array_make(pconf, 4, sizeof(StartupNote));
        apr_pool_userdata_setn(found, notes_key, apr_pool_cleanup_null, pconf);
    }
    return static_cast<apr_array_header_t *>(found);
}

// "the main server" or "the virtual host NAME (FILE line N)".
const char *server_name(apr_pool_t *pool, const server_rec *s) {
    if (!s->is_virtual) return "the main server";
    return apr_psprintf(pool, "the virtual host %s (%s line %u)",
                        s->server_hostname != nullptr ? s->server_hostname : "(unnamed)",
                        s->defn_name != nullptr ? s->defn_name : "?", s->defn_line_number);
}

void log_all(apr_pool_t *pconf, server_rec *main_server) {
    if (apr_array_header_t *notes = notes_of(pconf, false)) {
        for (int i = 0; i < notes->nelts; ++i) {
            const StartupNote &note = APR_ARRAY_IDX(notes, i, StartupNote);
            ap_log_error(APLOG_MARK, APLOG_WARNING, 0, note.server, "mod_orvane: %s", note.text);
        }
    }
    // A host with no settings of its own shares the main server's record until the
    // post-configuration pass gives it one: it is the main server's case, said once.
    const void *main_settings = Orvane_settings_of(main_server);
    for (server_rec *s = main_server; s != nullptr; s = s->next) {
        const OrvaneServerSettings *settings = Orvane_settings_of(s);
        if (s != main_server && settings == main_settings) continue;
        if (!settings->enabled || settings->database != nullptr) continue;
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                     "mod_orvane: OrvaneEnable On for %s, but no database is open there, so its "
                     "requests get no variables: OrvaneDBFile must follow OrvaneEnable On in the "
                     "same server",
                     server_name(pconf, s));
    }
}

}  // namespace

void Orvane_note_startup_warning(cmd_parms *cmd, const char *text) {
    apr_array_header_t *notes = notes_of(cmd->pool, true);
    // Hundreds of hosts on one file that cannot be loaded say so once.
    for (int i = 0; i < notes->nelts; ++i) {
        if (std::strcmp(APR_ARRAY_IDX(notes, i, StartupNote).text, text) == 0) return;
    }
    StartupNote note{cmd->server, apr_pstrdup(cmd->pool, text)};
    APR_ARRAY_PUSH(notes, StartupNote) = note;
}

int Orvane_log_startup_notes(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *,
                             server_rec *main_server) {
    if (ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_CREATE_PRE_CONFIG) {
        log_all(pconf, main_server);
    }
    return OK;
}

void Orvane_test_startup_notes(apr_pool_t *pconf, server_rec *main_server) {
    log_all(pconf, main_server);
}
