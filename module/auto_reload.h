// OrvaneAutoReload: the server's parent picks up a new version of a database file without a
// restart and hands it to every server process, which share one copy of it.
#ifndef ORVANE_MODULE_AUTO_RELOAD_H
#define ORVANE_MODULE_AUTO_RELOAD_H

#include <cstdint>

// clang-format off
#include "httpd.h"
#include "http_config.h"
// clang-format on

#include "module/settings.h"
#include "orvane/orvane.h"

struct OrvaneReload;  // one database file as one process now uses it

// OrvaneAutoReload SECONDS, in the main server's configuration only.
const char *Orvane_set_auto_reload(cmd_parms *cmd, void *dir_config, const char *seconds);

// Registers the pass that, once the configuration is read, sets up reloading for every
// server with a database, the parent's checks and each child's start
// (module/reload_parent.cpp, module/reload_child.cpp).
void Orvane_register_auto_reload(apr_pool_t *pool);

// Called while the configuration is read at a restart, when the file at path cannot be used
// (reason says why): the version the parent published last for path before the restart,
// verified when it was made, logged once with the reason; null at a cold start, or without
// such a version.
OrvaneDatabase *Orvane_kept_version(cmd_parms *cmd, const char *path, const char *reason);

// The database request reads from now on, held by its connection at least until the
// request and its subrequests and redirects end: until a later request of the connection
// finds a newer version, or the connection ends. Takes up a version the parent published
// since this process last looked.
OrvaneDatabase *Orvane_hold_current_database(OrvaneReload *reload, request_rec *request);

// The database request reads, or null. A request that reads the database takes it through
// here alone, so that how a server holds its database can change in one place. With
// OrvaneAutoReload the database is held for the request until it ends, so a reload meanwhile
// leaves it intact (a subrequest or redirect gets what its request got; call it once per
// request and keep the answer, as an answer taken over from an earlier request is).
// Without it, the database the configuration opened (settings->database), which is also
// what configuration-time code and a mere check for a database read.
inline OrvaneDatabase *Orvane_current_database(const OrvaneServerSettings *settings,
                                               request_rec *request) {
    if (settings->reload != nullptr) return Orvane_hold_current_database(settings->reload, request);
    return settings->database;
}

#endif
