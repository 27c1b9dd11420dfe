/*
 * Joins any mix of MMDB and CSV inputs into one writer, in two walks. The first walk runs through
 * the MMDB networks only to collect their distinct values and the fields held; the CSV headers add
 * theirs, and the union settles the database type. The distinct values then go to the writer, and
 * shared.remap records the handle each value id got. The second walk merges the ranges of all
 * sources, IPv4 first and then IPv6. The order is fixed: no writer without a type, and no handles
 * without a writer.
 */
#include "tools/merged_build.h"

#include <cstdio>
#include <memory>

#include "tools/csv_source.h"
#include "tools/mmdb_input.h"

namespace {

// Closes every input on each way out of the build. An input is listed before it is opened, so the
// close also runs for one whose open failed.
struct Inputs {
    std::vector<std::unique_ptr<OrvaneMmdbInput>> list;
    ~Inputs() {
        for (auto &in : list) Orvane_mmdb_close(in.get());
    }
};

// Returns the exit status so that callers can leave in one statement. An empty name is for
// messages that already start with a path, as those of start_walk do.
int input_error(const std::string &name, const std::string &message) {
    if (name.empty()) {
        std::fprintf(stderr, "orvane-build: %s\n", message.c_str());
    } else {
        std::fprintf(stderr, "orvane-build: %s: %s\n", name.c_str(), message.c_str());
    }
    return OrvaneExitInput;
}

// One walk over every input; sources stay valid until the next walk.
bool start_walk(Inputs *inputs, std::vector<OrvaneRangeSource *> *sources, std::string *error) {
    sources->clear();
    for (auto &in : inputs->list) {
        if (!Orvane_mmdb_sources(in.get(), sources, error)) {
            *error = in->path + ": " + *error;
            return false;
        }
    }
    return true;
}

// The type to write: options' own, reporting the fields it lacks, or the smallest one.
int choose_type(const OrvaneBuildOptions &o, const OrvaneFieldSet &held) {
    // The long country name shares the country's column, so it must not count as a field of its
    // own when the type is chosen or missing fields are listed.
    OrvaneFieldSet fields = held;
    fields[OrvaneFieldCountryLong] = false;  // in the country column
    // Can be 0 when no field is held; the caller turns that into an error.
    if (o.db_type == 0) return Orvane_smallest_type(fields);
    OrvaneFieldSet has = Orvane_type_fields(o.db_type), lacking{};
    bool any = false;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        // With a --type that has no city column and data that has cities, lacking holds the city:
        // the user gets a warning and the build goes on without it.
        lacking[f] = fields[f] && !has[f];
        any = any || lacking[f];
    }
    if (any) {
        std::fprintf(stderr, "orvane-build: type %d has no %s; the data's values are left out\n",
                     o.db_type, Orvane_field_list(lacking).c_str());
    }
    return o.db_type;
}

}  // namespace

// *writer_out is set as soon as the writer exists, and later errors leave it set, so the caller
// frees it on failure as well.
int Orvane_build_merged(const OrvaneBuildOptions &o, const std::vector<bool> &inputs_mmdb,
                        OrvaneWriter **writer_out, int *db_type, OrvaneBuildCounts *counts,
                        OrvaneProgress *progress) {
    OrvaneCountryNames countries;
    std::string error;
    // Missing country names are no reason to stop: the message is printed and the build goes on.
    if (!Orvane_country_names_load(&countries, ORVANE_ISO_3166_PATH, &error)) {
        std::fprintf(stderr, "orvane-build: %s; long country names only from the data\n",
                     error.c_str());
    }
    OrvaneMmdbShared shared;
    // Each input gets a pointer to shared. shared is declared before inputs and so destroyed after
    // them; keep that order.
    shared.map = &o.map;
    shared.countries = &countries;
    Inputs inputs;
    std::vector<const char *> csv_paths;
    for (size_t i = 0; i < o.inputs.size(); ++i) {
        const char *path = o.inputs[i];
        if (!inputs_mmdb[i]) {
            // A CSV input is opened five times here: once for its fields, then twice for each
            // family. Standard input can't be started over like that.
            if (path[0] == '-' && path[1] == '\0') {
                std::fprintf(stderr,
                             "orvane-build: standard input is read only as the one input\n");
                return OrvaneExitUsage;
            }
            csv_paths.push_back(path);
            continue;
        }
        inputs.list.push_back(std::make_unique<OrvaneMmdbInput>());
        if (!Orvane_mmdb_open(inputs.list.back().get(), path, &shared, &error)) {
            return input_error(path, error);
        }
    }

    // First walk: every distinct record decoded.
    Orvane_progress_start(progress, -1);
    std::vector<OrvaneRangeSource *> sources;
    if (!start_walk(&inputs, &sources, &error)) return input_error("", error);
    uint64_t seen = 0;
    for (OrvaneRangeSource *s : sources) {
        OrvaneSourceRange r;
        OrvaneSourceStatus status;
        // The ranges are thrown away in this walk; what counts is what next leaves in shared.
        while ((status = s->next(s->state, &r, &error)) == OrvaneSourceNext) {
            Orvane_progress_count(progress, ++seen, "networks read");
        }
        if (status == OrvaneSourceError) return input_error(s->name, error);
    }
    // A --map path must be in some record when all inputs are MMDB; a CSV input's header
    // must have the column, and MMDB records without it leave the field "-".
    if (csv_paths.empty() && !Orvane_mmdb_check_map(shared, &error)) {
        return input_error(o.inputs[0], error);
    }
    OrvaneFieldSet fields = shared.held;
    for (const char *path : csv_paths) {
        OrvaneFieldSet csv_fields{};
        int status;
        if (!Orvane_csv_source_fields(o, path, &csv_fields, &status, &error)) {
            std::fprintf(stderr, "orvane-build: %s: %s\n", path, error.c_str());
            return status;
        }
        for (int f = 0; f < OrvaneFieldCount; ++f) fields[f] = fields[f] || csv_fields[f];
    }
    int type = choose_type(o, fields);
    if (type == 0) {
        return input_error(o.inputs[0], "no record holds any of the mapped fields (see --map)");
    }

    // main can check this only when --type was given. A type picked from the data is known only
    // now.
    if (o.column_count != 0 && o.column_count < Orvane_highest_column(unsigned(type))) {
        std::fprintf(stderr, "orvane-build: type %d needs at least %d columns\n", type,
                     Orvane_highest_column(unsigned(type)));
        return OrvaneExitUsage;
    }
    OrvaneWriterOptions wo = o.writer;
    wo.db_type = uint8_t(type);
    OrvaneWriter *writer = Orvane_writer_new(wo);
    if (writer == nullptr) {
        std::fprintf(stderr, "orvane-build: cannot set up a writer for type %d\n", type);
        return OrvaneExitUsage;
    }
    *writer_out = writer;
    *db_type = type;

    uint64_t networks[2] = {};
    for (auto &in : inputs.list) networks[0] += in->networks[0], networks[1] += in->networks[1];
    Orvane_writer_reserve(writer, networks[0], networks[1]);

    // Values reduced to the type's fields, so that networks differing only in fields the
    // file cannot hold become one range; each distinct one stored in the writer once.
    OrvaneFieldSet keep = Orvane_type_fields(type);
    bool all_kept = true;
    // True when the type has a column for every field the data holds, or when the others were
    // never held.
    for (int f = 0; f < OrvaneFieldCount; ++f) all_kept = all_kept && (keep[f] || !shared.held[f]);
    {
        // Both tables are needed only to fill shared.remap, so this block ends, and frees them,
        // before the second walk.
        OrvaneValueTable kept;
        std::vector<uint32_t> handles;
        OrvaneWriterRange values{};
        size_t count = Orvane_value_count(shared.values);
        shared.remap.reserve(count);
        for (uint32_t id = 0; id < count; ++id) {
            OrvaneValues v = Orvane_values_keep(Orvane_value_get(shared.values, id), keep);
            // Without fields to drop the values stay distinct: no second table is needed.
            uint32_t k = all_kept ? id : Orvane_value_id(&kept, v);
            // Ids count up from 0 in order of first appearance, so an id equal to the number of
            // handles is a new value. If values 0 and 1 differ only in a dropped field, ids 0, 1,
            // 2 give k = 0, 0, 1: two handles are stored, and remap becomes h0, h0, h1.
            if (k == handles.size()) {
                // v is discarded after this round, so its strings are swapped out and not copied.
                // Every field of values is overwritten each time, and nothing of the last value
                // stays.
                for (int f = 0; f < OrvaneFieldCount; ++f) values.texts[f].swap(v.texts[f]);
                values.latitude = v.latitude;
                values.longitude = v.longitude;
                uint32_t handle;
                if (!Orvane_writer_values(writer, values, &handle, &error)) {
                    return input_error(o.inputs[0], error);
                }
                handles.push_back(handle);
            }
            // One entry for each id, in id order, so that remap[id] is the handle of value id.
            shared.remap.push_back(handles[k]);
        }
    }
    // clear() would keep a vector's memory; swapping with an empty one gives it back. The decoded
    // values are in the writer by now.
    std::vector<uint32_t>().swap(shared.values.words);
    shared.values.ids.clear();
    shared.values.text_ids.clear();
    shared.values.texts.clear();

    // Second walk: ranges into the writer.
    Orvane_progress_phase(progress, "joining networks into ranges");
    if (!start_walk(&inputs, &sources, &error)) return input_error("", error);
    std::vector<std::unique_ptr<OrvaneCsvSource>> csv_sources;
    for (const char *path : csv_paths) {
        for (int family : {4, 6}) {
            csv_sources.push_back(std::make_unique<OrvaneCsvSource>());
            if (!Orvane_csv_source_open(csv_sources.back().get(), o, path, family, type, writer,
                                        &error)) {
                return input_error(path, error);
            }
            // The merge keeps pointers to the sources, and they stay good while csv_sources grows
            // because each source is its own allocation.
            sources.push_back(&csv_sources.back()->source);
        }
    }
    for (int family : {4, 6}) {
        OrvaneMergeCounts merged;
        if (!Orvane_merge_sources(sources, family, writer, &merged, &error)) {
            std::fprintf(stderr, "orvane-build: %s\n", error.c_str());
            return OrvaneExitInput;
        }
        // Index 0 is IPv4 and 1 is IPv6, the order in which main prints them.
        counts->read[family == 4 ? 0 : 1] = merged.read;
        counts->written[family == 4 ? 0 : 1] = merged.written;
    }
    // Tells main to speak of networks and not of rows in its summary.
    counts->networks = !inputs.list.empty();
    if (counts->read[0] + counts->read[1] == 0) {
        return input_error(o.inputs[0], "no networks in the input");
    }
    return OrvaneExitOk;
}
