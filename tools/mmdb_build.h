// orvane-build over MMDB inputs: two walks of every tree. The first decodes each distinct
// record once and learns which fields the data holds, which fixes the type; the second
// joins the networks into ranges and hands them to the writer. Nothing but the distinct
// records is kept between the walks.
#ifndef ORVANE_TOOLS_MMDB_BUILD_H
#define ORVANE_TOOLS_MMDB_BUILD_H

#include "tools/build_options.h"
#include "tools/progress.h"

// Reads the inputs into a new writer (*writer, owned by the caller) of the type in
// options, or of the smallest type that holds the fields found when options names none.
// Returns an OrvaneExitCode; messages are printed.
int Orvane_build_from_mmdb(const OrvaneBuildOptions &options, OrvaneWriter **writer, int *db_type,
                           OrvaneBuildCounts *counts, OrvaneProgress *progress);

#endif
