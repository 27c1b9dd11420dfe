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

// Notes a warning when cmd's directive stands in a <Directory>, <Location>, <Files> (or
// <If>, <Proxy>) section: the module's settings are the server's, so the directive changes
// the whole server, not that section. Named by the directive's file and line.
void Orvane_note_directive_in_section(cmd_parms *cmd);

// post_config: logs the notes of this reading, warns about every server that has the
// module on but no database, and about virtual hosts that leave the module unset while the
// main server has it on, into the error log. Silent in the first of Apache's two
// start-up readings, so that each warning is logged once.
int Orvane_log_startup_notes(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp,
                             server_rec *main_server);

// test_config: the same warnings for `apache2 -t`, on standard error.
void Orvane_test_startup_notes(apr_pool_t *pconf, server_rec *main_server);

#endif
