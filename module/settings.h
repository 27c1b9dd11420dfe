// The module's settings of one server, shared by the files of the module: the directives
// write them while the configuration is read, the request-time code only reads them.
#ifndef ORVANE_MODULE_SETTINGS_H
#define ORVANE_MODULE_SETTINGS_H

#include <cstdint>

// clang-format off
#include "httpd.h"
#include "http_config.h"
// clang-format on

#include "orvane/orvane.h"

struct OrvaneReload;  // module/auto_reload.h

// Where results are published: a bit set.
enum ScopeMode : int32_t {
    ScopeEnvironment = 1,  // the request's subprocess_env
    ScopeNotes = 2,        // the request's notes
    ScopeAll = ScopeEnvironment | ScopeNotes,
};

// The module's settings of one server, from the configuration pool.
struct OrvaneServerSettings {
    int32_t enabled;              // OrvaneEnable
    int32_t enable_given;         // 1 once OrvaneEnable stands in this server's configuration
    int32_t detect_proxy;         // OrvaneDetectProxy
    int32_t scope_mode;           // OrvaneSetMode, a ScopeMode
    const char *db_file;          // the path given to OrvaneDBFile, or null
    OrvaneDatabase *database;     // opened by OrvaneDBFile while enabled, or null; a request
                                  // reads Orvane_current_database (module/auto_reload.h)
    uint32_t variables;           // OrvaneVariables: bit i publishes orvane_published_names[i]
    const char *const *names;     // OrvaneVariables: the name variable i is published under
    int32_t auto_reload_seconds;  // OrvaneAutoReload, in the main server's record; 0: off
    OrvaneReload *reload;         // with OrvaneAutoReload: the database in use now
};

// Apache finds the module by this one exported name. AP_MODULE_DECLARE_DATA is empty on
// Unix, and everything else in the module is built hidden.
extern "C" __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA Orvane_module;
// Every file that includes this logs as the module: its lines carry [Orvane:LEVEL] and follow
// the module's own LogLevel. The one binding of the module's files, as httpd's C++ modules
// need it before their first APLOG_MARK.
APLOG_USE_MODULE(Orvane);

inline OrvaneServerSettings *Orvane_settings_of(const server_rec *server) {
    return static_cast<OrvaneServerSettings *>(
        ap_get_module_config(server->module_config, &Orvane_module));
}

#endif
