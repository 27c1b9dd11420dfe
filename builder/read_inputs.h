// orvane-build's inputs into a writer: each input's format is told from its bytes
// (builder/input_format.h), then one CSV file is read in one pass (builder/csv_build.h) and
// everything else (several inputs, MMDB ones, CSV whose rows overlap) by the merged build
// (builder/merged_build.h).
#ifndef ORVANE_BUILDER_READ_INPUTS_H
#define ORVANE_BUILDER_READ_INPUTS_H

#include "builder/build_options.h"
#include "builder/exit_status.h"
#include "builder/progress.h"

// Reads options->inputs into a new writer (*writer, owned by the caller; null when the
// build stopped before one was made) and sets options->db_type to the type written.
// Returns an OrvaneExitCode; messages are printed.
int Orvane_read_inputs(OrvaneBuildOptions *options, OrvaneWriter **writer,
                       OrvaneBuildCounts *counts, OrvaneProgress *progress);

#endif
