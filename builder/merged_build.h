// orvane-build over several inputs, or MMDB ones: two walks of every MMDB tree. The first
// decodes each distinct record once and learns which fields the data holds, which (with
// the fields of the CSV inputs' columns) fixes the type; the second joins the networks and
// the CSV ranges of all inputs per family (builder/range_merge.h) and hands the ranges to the
// writer. Nothing but the distinct records is kept between the walks.
#ifndef ORVANE_BUILDER_MERGED_BUILD_H
#define ORVANE_BUILDER_MERGED_BUILD_H

#include <vector>

#include "builder/build_options.h"
#include "builder/exit_status.h"
#include "builder/input_format.h"
#include "builder/progress.h"

// Reads the inputs into a new writer (*writer, owned by the caller) of the type in
// options, or of the smallest type that holds the fields found when options names none.
// Returns an OrvaneExitCode; messages are printed. formats[i] is the format of
// options.inputs[i]; standard input cannot be read twice, so a CSV "-" is refused here.
int Orvane_build_merged(const OrvaneBuildOptions &options,
                        const std::vector<OrvaneInputFormat> &formats, OrvaneWriter **writer,
                        int *db_type, OrvaneBuildCounts *counts, OrvaneProgress *progress);

#endif
