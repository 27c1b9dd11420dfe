// orvane-build over one CSV input: the first line may be a header (--header auto|yes|no);
// the columns are the type's own in order, or named ones (see builder/csv_named.h).
#ifndef ORVANE_BUILDER_CSV_BUILD_H
#define ORVANE_BUILDER_CSV_BUILD_H

#include "builder/build_options.h"
#include "builder/exit_status.h"
#include "builder/progress.h"

// Reads options->inputs[0] into a new writer (*writer, owned by the caller); sets
// options->db_type when the named columns choose it. Returns an OrvaneExitCode; messages
// are printed.
int Orvane_build_from_csv(OrvaneBuildOptions *options, OrvaneWriter **writer,
                          OrvaneBuildCounts *counts, OrvaneProgress *progress);

#endif
