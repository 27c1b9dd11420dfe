#include "builder/read_inputs.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builder/csv_build.h"
#include "builder/csv_source.h"
#include "builder/input_format.h"
#include "builder/merged_build.h"

namespace {

// An input named twice, by the same name or as the same file under another (a link, "./"):
// its ranges would overlap themselves everywhere, which no --prefer can settle.
bool given_twice(const std::vector<const char *> &inputs, std::string *error) {
    std::vector<struct stat> files(inputs.size());
    std::vector<bool> known(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        bool standard_input = std::strcmp(inputs[i], "-") == 0;
        known[i] = (standard_input ? fstat(0, &files[i]) : stat(inputs[i], &files[i])) == 0;
        for (size_t j = 0; j < i; ++j) {
            bool same_name = std::strcmp(inputs[i], inputs[j]) == 0;
            bool same_file = known[i] && known[j] && files[i].st_dev == files[j].st_dev &&
                             files[i].st_ino == files[j].st_ino;
            if (!same_name && !same_file) continue;
            *error = std::string(Orvane_input_name(inputs[i])) + " is given twice";
            if (!same_name) *error += std::string(" (as ") + Orvane_input_name(inputs[j]) + ")";
            return true;
        }
    }
    return false;
}

}  // namespace

int Orvane_read_inputs(OrvaneBuildOptions *o, OrvaneWriter **writer, OrvaneBuildCounts *counts,
                       OrvaneProgress *progress) {
    std::vector<OrvaneInputFormat> formats;
    std::string error;
    if (given_twice(o->inputs, &error)) {
        Orvane_message("%s", error.c_str());
        return OrvaneExitUsage;
    }
    for (const char *in : o->inputs) {
        OrvaneInputFormat format;
        if (!Orvane_input_format(in, &format, &error)) {
            Orvane_message("%s: %s", Orvane_input_name(in), error.c_str());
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
