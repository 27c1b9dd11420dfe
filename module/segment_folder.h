// The folder where the server's parent keeps the segments of OrvaneAutoReload: its own,
// under an unpredictable name, that no other user may write.
#ifndef ORVANE_MODULE_SEGMENT_FOLDER_H
#define ORVANE_MODULE_SEGMENT_FOLDER_H

// clang-format off
#include "httpd.h"
// clang-format on

// A new segment folder for the configuration whose pool is pconf, made after removing what
// an earlier server of the same configuration left when it was killed, and removed with all
// in it when pconf is cleaned up (by the parent that made it alone). Null with *error set (an
// errno) when it cannot be made.
const char *Orvane_make_segment_folder(apr_pool_t *pconf, apr_pool_t *temporary, int *error);

#endif
