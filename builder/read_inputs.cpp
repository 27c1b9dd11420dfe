#include "builder/read_inputs.h"

#include <cstdio>
#include <string>
#include <vector>

#include "builder/csv_build.h"
#include "builder/csv_source.h"
#include "builder/input_format.h"
#include "builder/merged_build.h"

int Orvane_read_inputs(OrvaneBuildOptions *o, OrvaneWriter **writer, OrvaneBuildCounts *counts,
                       OrvaneProgress *progress) {
    std::vector<OrvaneInputFormat> formats;
    std::string error;
    for (const char *in : o->inputs) {
        OrvaneInputFormat format;
        if (!Orvane_input_format(in, &format, &error)) {
            std::fprintf(stderr, "orvane-build: %s: %s\n", Orvane_input_name(in), error.c_str());
            return OrvaneExitInput;
        }
        formats.push_back(format);
    }
    // One CSV file is read in one pass, unless it needs the joining of overlapping rows.
    const char *in = o->inputs[0];
    bool from_stdin = in[0] == '-' && in[1] == '\0';
    if (o->inputs.size() == 1 && formats[0] == OrvaneInputCsv &&
        (from_stdin ||
         (o->overlapping_rows != OrvaneOverlapNarrower && !Orvane_csv_file_is_asn(in)))) {
        return Orvane_build_from_csv(o, writer, counts, progress);
    }
    return Orvane_build_merged(*o, formats, writer, &o->db_type, counts, progress);
}
