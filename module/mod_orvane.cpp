// mod_orvane: looks every request's client address up in an Orvane BIN database and
// publishes the answer as 26 request variables, ORVANE_IP to ORVANE_AS, in the request's
// environment table, its notes table, or both.
//
// Configuration, per server (main server or virtual host; nothing is inherited):
//   OrvaneEnable On|Off            OrvaneDBFile /path/to/file.bin (after OrvaneEnable On)
//   OrvaneSetMode ALL|ENV|NOTES    OrvaneDetectProxy On|Off
//   OrvaneVariables NAME|NEWNAME=NAME...  (server and virtual host only; default the 26)
//   OrvaneAutoReload SECONDS       (main server only; module/reload_parent.cpp)
// The database is opened, checked and loaded into memory while the configuration is read,
// and closed when that configuration ends (graceful restart, stop).

// C++20 has designated initializers, so the directive table can use the host's typed
// handler slots instead of casting every handler to a function without parameters.
#define AP_HAVE_DESIGNATED_INITIALIZER

#include <cstdint>
#include <cstring>

// httpd.h comes first: the other httpd headers build on its types.
// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "http_protocol.h"
#include "apr_pools.h"
#include "apr_strings.h"
#include "apr_tables.h"
// clang-format on

#include "module/annotate.h"
#include "module/authz.h"
#include "module/auto_reload.h"
#include "module/counters.h"
#include "module/database_loading.h"
#include "module/settings.h"
#include "module/startup_notes.h"
#include "module/status_page.h"
#include "module/variables_directive.h"
#include "orvane/orvane.h"
#include "orvane/version.h"
#include "published/published_variables.h"

static void *create_server_settings(apr_pool_t *pool, server_rec *server);
static const char *set_enable(cmd_parms *cmd, void *dir_config, int on);
static const char *set_db_file(cmd_parms *cmd, void *dir_config, const char *path);
static const char *set_mode(cmd_parms *cmd, void *dir_config, const char *word);
static const char *set_detect_proxy(cmd_parms *cmd, void *dir_config, int on);
static const char *set_variables(cmd_parms *cmd, void *dir_config, int argc, char *const argv[]);
static void register_hooks(apr_pool_t *pool);

static const command_rec orvane_directives[] = {
    AP_INIT_FLAG("OrvaneEnable", set_enable, nullptr, OR_FILEINFO, "Turn on mod_orvane"),
    AP_INIT_TAKE1("OrvaneDBFile", set_db_file, nullptr, OR_FILEINFO, "File path to DB file"),
    AP_INIT_TAKE1("OrvaneSetMode", set_mode, nullptr, OR_FILEINFO, "Set scope mode"),
    AP_INIT_FLAG("OrvaneDetectProxy", set_detect_proxy, nullptr, OR_FILEINFO,
                 "Detect proxy headers"),
    AP_INIT_TAKE_ARGV("OrvaneVariables", set_variables, nullptr, RSRC_CONF,
                      "The variables to publish, each by its name or as NEWNAME=NAME "
                      "(default: the 26, ORVANE_IP to ORVANE_AS)"),
    AP_INIT_TAKE1("OrvaneAutoReload", Orvane_set_auto_reload, nullptr, RSRC_CONF,
                  "Seconds between checks of every server's database file for a new version; "
                  "0 turns the checks off"),
    {},  // the end of the table
};

// Qualified: clang reads a C++20 declaration that opens with the word module as a module
// declaration.
::module AP_MODULE_DECLARE_DATA Orvane_module = {
    STANDARD20_MODULE_STUFF,
    nullptr,                 // per-directory settings: none, the module works per server
    nullptr,                 // merging per-directory settings: none
    create_server_settings,  // per-server settings, with the defaults
    nullptr,                 // merging server settings: none, nothing is inherited (see
                             // give_unconfigured_hosts_defaults)
    orvane_directives,       // the six directives
    register_hooks,          // the request hook, the post-configuration pass, the access
                             // rules and the status page
    AP_MODULE_FLAG_NONE,     // flags
};

static int give_unconfigured_hosts_defaults(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp,
                                            server_rec *main_server);
static int add_version_component(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp,
                                 server_rec *main_server);

static void register_hooks(apr_pool_t *pool) {
    // Rules of mod_setenvif and mod_rewrite in the server configuration are meant to see
    // the variables (SetEnvIf ORVANE_COUNTRY_SHORT ..., RewriteCond %{ENV:...}), so the
    // lookup runs before their post-read-request hooks, whatever the load order.
    // mod_remoteip runs earlier still (APR_HOOK_FIRST), so the address it restores from a
    // trusted proxy's header is the one looked up. Modules are named as they register.
    static const char *const successors[] = {"mod_setenvif.c", "mod_rewrite.c", nullptr};
    ap_hook_post_read_request(Orvane_annotate_request, nullptr, successors, APR_HOOK_MIDDLE);
    ap_hook_pre_config(Orvane_remember_starting_directory, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(give_unconfigured_hosts_defaults, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(add_version_component, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(Orvane_counters_create, nullptr, nullptr, APR_HOOK_MIDDLE);
    // After every host has its own settings, so that each warning names its own server.
    ap_hook_post_config(Orvane_log_startup_notes, nullptr, nullptr, APR_HOOK_LAST);
    ap_hook_test_config(Orvane_test_startup_notes, nullptr, nullptr, APR_HOOK_MIDDLE);
    // Require orvane-country and orvane-asn; their servers are checked once the
    // configuration has been read, under apache2 -t as well.
    Orvane_register_authz_providers(pool);
    ap_hook_check_config(Orvane_check_requirements, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(Orvane_status_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
    Orvane_register_auto_reload(pool);
}

static void *create_server_settings(apr_pool_t *pool, server_rec *) {
    auto *settings =
        static_cast<OrvaneServerSettings *>(apr_pcalloc(pool, sizeof(OrvaneServerSettings)));
    settings->scope_mode = ScopeAll;
    settings->variables = ORVANE_ALL_VARIABLES;
    settings->names = orvane_published_names;
    return settings;
}

// Apache gives a virtual host that names none of a module's directives the main server's
// settings record itself (it copies the pointer when the module has no merge). Such a host
// gets a record of its own with the defaults, so the module is off there unless the host
// turns it on itself, as for hosts that do name a directive.
static int give_unconfigured_hosts_defaults(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *,
                                            server_rec *main_server) {
    void *main_settings = ap_get_module_config(main_server->module_config, &Orvane_module);
    for (server_rec *host = main_server->next; host != nullptr; host = host->next) {
        if (ap_get_module_config(host->module_config, &Orvane_module) == main_settings) {
            ap_set_module_config(host->module_config, &Orvane_module,
                                 create_server_settings(pconf, host));
        }
    }
    return OK;
}

// "Orvane/1.0.0" joins the server's description, so the start-up line says which version
// runs ("Apache/2.4.62 (Debian) Orvane/1.0.0 configured -- resuming normal operations"), as
// does the Server header under ServerTokens Full.
static int add_version_component(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *) {
    ap_add_version_component(pconf, "Orvane/" ORVANE_VERSION_STRING);
    return OK;
}

// The directives change settings shared by every request thread, and OrvaneDBFile opens a
// file: both belong to reading the configuration, never to a request reading .htaccess.
// Within <Directory>, <Location> or <Files> they are accepted, and change the whole server:
// a warning at start-up says so.
static const char *check_directive_context(cmd_parms *cmd) {
    if (const char *error = ap_check_cmd_context(cmd, NOT_IN_HTACCESS)) return error;
    Orvane_note_directive_in_section(cmd);
    return nullptr;
}

static const char *set_enable(cmd_parms *cmd, void *, int on) {
    if (const char *error = check_directive_context(cmd)) return error;
    OrvaneServerSettings *settings = Orvane_settings_of(cmd->server);
    settings->enabled = on;
    settings->enable_given = 1;
    return nullptr;
}

static const char *set_db_file(cmd_parms *cmd, void *, const char *path) {
    if (const char *error = check_directive_context(cmd)) return error;
    OrvaneServerSettings *settings = Orvane_settings_of(cmd->server);
    settings->db_file = apr_pstrdup(cmd->pool, path);
    if (!settings->enabled) return nullptr;

    // A failed open, or a damaged file, leaves database null: the earlier handle is
    // replaced, as by an open that succeeds.
    const char *error = nullptr;
    settings->database = Orvane_load_server_database(cmd, settings->db_file, &error);
    return error;
}

static const char *set_mode(cmd_parms *cmd, void *, const char *word) {
    if (const char *error = check_directive_context(cmd)) return error;
    int32_t mode;
    if (std::strcmp(word, "ALL") == 0) {
        mode = ScopeAll;
    } else if (std::strcmp(word, "ENV") == 0) {
        mode = ScopeEnvironment;
    } else if (std::strcmp(word, "NOTES") == 0) {
        mode = ScopeNotes;
    } else {
        return "Invalid mode for OrvaneSetMode";
    }
    Orvane_settings_of(cmd->server)->scope_mode = mode;
    return nullptr;
}

static const char *set_detect_proxy(cmd_parms *cmd, void *, int on) {
    if (const char *error = check_directive_context(cmd)) return error;
    Orvane_settings_of(cmd->server)->detect_proxy = on;
    return nullptr;
}

// The lookup then reads only the fields these variables need. A later OrvaneVariables line
// of the same server replaces the earlier one.
static const char *set_variables(cmd_parms *cmd, void *, int argc, char *const argv[]) {
    OrvaneVariableChoice choice;
    if (const char *error = Orvane_read_variables(cmd->pool, argc, argv, &choice)) return error;
    OrvaneServerSettings *settings = Orvane_settings_of(cmd->server);
    settings->variables = choice.variables;
    settings->names = choice.names;
    return nullptr;
}
