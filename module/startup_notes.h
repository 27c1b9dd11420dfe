// Start-up warnings of the module. Directives run before the server's error log is open
// (what they log reaches only the starting process's standard error, and nothing once the
// server has detached), so they note warnings here, and the notes are logged from the
// post-configuration pass, into the error log, or at the end of `apache2 -t`.
#ifndef ORVANE_MODULE_STARTUP_NOTES_H
#define ORVANE_MODULE_STARTUP_NOTES_H

// clang-format off
#include "httpd.h"
#include "http_config.h"
// clang-format on

// Keeps text (copied) as a warning about the server being configured, for this reading of
// the configuration.
void Orvane_note_startup_warning(cmd_parms *cmd, const char *text);

// post_config: logs the notes of this reading, and warns about every server that has the
// module on but no database, into the error log. Silent in the first of Apache's two
// start-up readings, so that each warning is logged once.
int Orvane_log_startup_notes(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp,
                             server_rec *main_server);

// test_config: the same warnings for `apache2 -t`, on standard error.
void Orvane_test_startup_notes(apr_pool_t *pconf, server_rec *main_server);

#endif
