#include "module/startup_notes.h"

#include <strings.h>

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

// With create false a reading that noted nothing yields null, and no empty array is made just to
// be read.
apr_array_header_t *notes_of(apr_pool_t *pconf, bool create) {
    void *found = nullptr;
    apr_pool_userdata_get(&found, notes_key, pconf);
    if (found == nullptr && create) {
        found = apr_array_make(pconf, 4, sizeof(StartupNote));
        // The setn form keeps the key's pointer without copying it, which suits a constant. The
        // array is the pool's own memory, so its cleanup has nothing to do.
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

// Settings are not inherited, and where virtual hosts are configured (on Debian, for every
// address Apache listens on) requests reach them, not the main server: the main server's
// OrvaneEnable On does nothing for a host that does not turn the module on itself. Hosts
// that say OrvaneEnable Off have chosen so and are not counted.
void warn_of_hosts_left_off(apr_pool_t *pconf, server_rec *main_server) {
    const OrvaneServerSettings *main_settings = Orvane_settings_of(main_server);
    if (!main_settings->enabled) return;
    int count = 0;
    const server_rec *first = nullptr;
    // Apache puts each virtual host it reads at the front of the list: the one read first,
    // which the warning names, comes last.
    for (server_rec *s = main_server->next; s != nullptr; s = s->next) {
        const OrvaneServerSettings *settings = Orvane_settings_of(s);
        // Under apache2 -t a host that names no directive still shares the main server's
        // record (see give_unconfigured_hosts_defaults): it too has the module off.
        if (settings != main_settings && settings->enable_given) continue;
        ++count;
        first = s;
    }
    if (count == 0) return;
    bool one = count == 1;
    ap_log_error(APLOG_MARK, APLOG_WARNING, 0, main_server,
                 "mod_orvane: OrvaneEnable On in the main server is not inherited by virtual "
                 "hosts, and %d virtual host%s the module off (the first: %s): %s requests get "
                 "no variables unless %s OrvaneEnable On and OrvaneDBFile of its own "
                 "(OrvaneEnable Off says that a host wants none)",
                 count, one ? " leaves" : "s leave", server_name(pconf, first),
                 one ? "its" : "their", one ? "it has" : "each has");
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
    warn_of_hosts_left_off(pconf, main_server);
}

}  // namespace

void Orvane_note_startup_warning(cmd_parms *cmd, const char *text) {
    apr_array_header_t *notes = notes_of(cmd->pool, true);
    // Hundreds of hosts on one file that cannot be loaded say so once.
    for (int i = 0; i < notes->nelts; ++i) {
        // Only the text is compared: the note kept names the first server that raised it.
        if (std::strcmp(APR_ARRAY_IDX(notes, i, StartupNote).text, text) == 0) return;
    }
    StartupNote note{cmd->server, apr_pstrdup(cmd->pool, text)};
    APR_ARRAY_PUSH(notes, StartupNote) = note;
}

namespace {

// Per-directory sections, whose directives would apply to part of a server only.
bool is_directory_section(const char *name) {
    static const char *const sections[] = {
        "<Directory", "<DirectoryMatch", "<Location",   "<LocationMatch",
        "<Files",     "<FilesMatch",     "<If",         "<ElseIf",
        "<Else",      "<Proxy",          "<ProxyMatch", nullptr};
    for (const char *const *section = sections; *section != nullptr; ++section) {
        if (strcasecmp(name, *section) == 0) return true;
    }
    return false;
}

}  // namespace

void Orvane_note_directive_in_section(cmd_parms *cmd) {
    // cmd->path is set inside any per-directory section; .htaccess files never get here
    // (the directives are refused there).
    if (cmd->path == nullptr || cmd->directive == nullptr) return;
    const ap_directive_t *section = cmd->directive->parent;
    while (section != nullptr && !is_directory_section(section->directive)) {
        section = section->parent;
    }
    const char *where = section != nullptr ? apr_psprintf(cmd->temp_pool, "%s %s",
                                                          section->directive, section->args)
                                           : cmd->path;
    Orvane_note_startup_warning(
        cmd, apr_psprintf(cmd->temp_pool,
                          "%s in %s (%s line %d) sets %s as a whole, not that section: the "
                          "module's settings are per server; write it outside the section",
                          cmd->directive->directive, where, cmd->directive->filename,
                          cmd->directive->line_num,
                          cmd->server->is_virtual ? "its virtual host" : "the main server"));
}

int Orvane_log_startup_notes(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *,
                             server_rec *main_server) {
    // The pool is cleared between the two readings, so notes skipped here are gone, and the
    // directives note them afresh in the second.
    if (ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_CREATE_PRE_CONFIG) {
        log_all(pconf, main_server);
    }
    return OK;
}

// No state check here: a configuration test reads the configuration once, in the very state that
// the other hook passes over.
void Orvane_test_startup_notes(apr_pool_t *pconf, server_rec *main_server) {
    log_all(pconf, main_server);
}
