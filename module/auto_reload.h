// OrvaneAutoReload: each server process picks up a new version of a server's database file
// without a restart, sharing one copy of it with the other processes.
#ifndef ORVANE_MODULE_AUTO_RELOAD_H
#define ORVANE_MODULE_AUTO_RELOAD_H

#include <cstdint>

// clang-format off
#include "httpd.h"
#include "http_config.h"
// clang-format on

#include "engine/orvane.h"

struct OrvaneReload;  // one server's database as one process now uses it

// OrvaneAutoReload SECONDS, in the main server's configuration only.
const char *Orvane_set_auto_reload(cmd_parms *cmd, void *dir_config, const char *seconds);

// Registers the pass that, once the configuration is read, sets up reloading for every
// server with a database.
void Orvane_register_auto_reload(apr_pool_t *pool);

// The database request reads from now on, held for it until its pool is cleaned up. Checks
// the file first when a check is due and no other request of this process is checking.
OrvaneDatabase *Orvane_hold_current_database(OrvaneReload *reload, request_rec *request);

#endif
