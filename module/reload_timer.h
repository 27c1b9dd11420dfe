// The thread of the server's parent that runs OrvaneAutoReload's checks once per interval.
#ifndef ORVANE_MODULE_RELOAD_TIMER_H
#define ORVANE_MODULE_RELOAD_TIMER_H

#include <cstdint>

// clang-format off
#include "httpd.h"
// clang-format on

struct OrvaneReload;

// Starts the thread, which checks the files from first on every interval microseconds
// until pool is cleaned up (the cleanup waits for a check under way to end). Returns once
// the thread runs, so a process forked right after is sound. False with *error set (an
// errno) when no thread can be started.
bool Orvane_start_reload_timer(apr_pool_t *pool, OrvaneReload *first, int64_t interval, int *error);

#endif
