// OrvaneVariables: which variables a server publishes, and under which names. Each word is a
// variable's own name (ORVANE_CITY) or NAME=VARIABLE (MM_CITY=ORVANE_CITY), which publishes
// the variable under NAME instead.
#ifndef ORVANE_MODULE_VARIABLES_DIRECTIVE_H
#define ORVANE_MODULE_VARIABLES_DIRECTIVE_H

#include <cstdint>

// clang-format off
#include "apr_pools.h"
// clang-format on

// What one OrvaneVariables line asks for.
struct OrvaneVariableChoice {
    uint32_t variables;  // bit i publishes variable i of orvane_published_names
    // The name each variable is published under, indexed as orvane_published_names: that
    // list itself when nothing is renamed, else an array of the pool.
    const char *const *names;
};

// Reads the words of one line into choice. Null when they are sound, else the message for
// the configuration error: an unknown variable, a NAME that is no name (letters, digits and
// underscores, not opening with a digit) or one of the module's own names, one variable
// under two names, or one name for two variables (names compare without regard to case, as
// the request's tables compare them).
const char *Orvane_read_variables(apr_pool_t *pool, int argc, char *const argv[],
                                  OrvaneVariableChoice *choice);

#endif
