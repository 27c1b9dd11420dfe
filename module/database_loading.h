// Opening the database that OrvaneDBFile names, while the configuration is read.
#ifndef ORVANE_MODULE_DATABASE_LOADING_H
#define ORVANE_MODULE_DATABASE_LOADING_H

// clang-format off
#include "httpd.h"
#include "http_config.h"
// clang-format on

#include "orvane/orvane.h"

// Opens path for the server being configured, loads it into memory and verifies the whole
// file. Returns the database, which lives as long as the configuration pool, or null with
// *error set to the configuration error: "Error opening dbFile!", then the path and why.
// Start-up warnings (a relative path, a failed memory load) are noted for the error log.
OrvaneDatabase *Orvane_load_server_database(cmd_parms *cmd, const char *path, const char **error);

// pre_config: keeps the working directory of the process's first configuration reading, so
// that a relative OrvaneDBFile is taken from it even when it first appears in a later one.
int Orvane_remember_starting_directory(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp);

// The file OrvaneDBFile's path names, as the opening above takes it: a relative path from
// the directory of the process's first configuration reading.
const char *Orvane_database_path(apr_pool_t *pool, const server_rec *server, const char *path);

#endif
