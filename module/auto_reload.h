// OrvaneAutoReload: the server's parent picks up a new version of a database file without a
// restart and hands it to every server process, which share one copy of it.
#ifndef ORVANE_MODULE_AUTO_RELOAD_H
#define ORVANE_MODULE_AUTO_RELOAD_H

#include <cstdint>

// clang-format off
#include "httpd.h"
#include "http_config.h"
// clang-format on

#include "orvane/orvane.h"

struct OrvaneReload;  // one database file as one process now uses it

// OrvaneAutoReload SECONDS, in the main server's configuration only.
const char *Orvane_set_auto_reload(cmd_parms *cmd, void *dir_config, const char *seconds);

// Registers the pass that, once the configuration is read, sets up reloading for every
// server with a database, the parent's checks and each child's start.
void Orvane_register_auto_reload(apr_pool_t *pool);

// The database request reads from now on, held for it until its pool is cleaned up. Takes
// up a version the parent published since this process last looked.
OrvaneDatabase *Orvane_hold_current_database(OrvaneReload *reload, request_rec *request);

#endif
