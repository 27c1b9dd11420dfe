/*
 * Joins MMDB, CSV and legacy inputs into one writer, in an order set by what each step needs to
 * know. MMDB inputs are opened and legacy ones read first; a walk over the MMDB trees then fills
 * the shared value table and the sets of held fields, which settle the type together with the CSV
 * and legacy fields. Only then can values be cut to that type and the sources of all formats be
 * merged, once per family. Ranks, names and each source's input number all use the place in the
 * options' input list.
 */
#include "builder/merged_build.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "builder/csv_source.h"
#include "builder/exit_status.h"
#include "builder/legacy_input.h"
#include "builder/mmdb_input.h"
#include "builder/mmdb_layouts.h"
#include "builder/mmdb_tree_walk.h"

namespace {

struct Inputs {
    std::vector<std::unique_ptr<OrvaneMmdbInput>> list;
    std::vector<OrvaneMmdbWalk> walks;  // one per input, for the pass under way
    // Runs on each return from the build. An input is put in the list before it is opened, so this
    // also meets inputs whose open failed; Orvane_mmdb_close skips those that hold no open file.
    ~Inputs() {
        for (auto &in : list) Orvane_mmdb_close(in.get());
    }
};

// Pass an empty name when the message already starts with the path, as the errors of start_walk
// do.
int input_error(const std::string &name, const std::string &message) {
    if (name.empty()) {
        Orvane_message("%s", message.c_str());
    } else {
        Orvane_message("%s: %s", name.c_str(), message.c_str());
    }
    return OrvaneExitInput;
}

// One walk over every input; sources stay valid until the next walk. index: each MMDB
// input's place among all inputs.
bool start_walk(Inputs *inputs, const std::vector<int> &index,
                std::vector<OrvaneRangeSource *> *sources, std::string *error) {
    sources->clear();
    // Sized before the loop, because the address of each walk is handed out inside it and a later
    // resize could move them. On the second walk the size is unchanged, so the same walk objects
    // are passed again.
    inputs->walks.resize(inputs->list.size());
    for (size_t k = 0; k < inputs->list.size(); ++k) {
        size_t before = sources->size();
        if (!Orvane_mmdb_sources(inputs->list[k].get(), &inputs->walks[k], sources, error)) {
            *error = inputs->list[k]->path + ": " + *error;
            return false;
        }
        // One input may add several sources; only those added since "before" belong to input k.
        for (size_t i = before; i < sources->size(); ++i) (*sources)[i]->input = index[k];
    }
    return true;
}

// The type to write: options' own, reporting the fields it lacks, or the smallest one.
int choose_type(const OrvaneBuildOptions &o, const OrvaneFieldSet &held) {
    OrvaneFieldSet fields = held;
    fields[OrvaneFieldCountryLong] = false;  // in the country column
    // Zero means that the options name no type. The result may again be 0, when no type holds all
    // the fields, and the caller must check for it.
    if (o.db_type == 0) return Orvane_smallest_type(fields);
    OrvaneFieldSet has = Orvane_type_fields(o.db_type), lacking{};
    bool any = false;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        lacking[f] = fields[f] && !has[f];
        any = any || lacking[f];
    }
    if (any) {
        Orvane_message("type %d has no %s; the data's values are left out", o.db_type,
                       Orvane_field_list(lacking).c_str());
    }
    return o.db_type;
}

// The paths an input looked in, for the message that it found nothing there.
std::string looked_for(const OrvaneMmdbInput &in) {
    std::string list;
    for (int l = 0; l < 2; ++l) {
        for (int f = 0; f < OrvaneFieldCount; ++f) {
            // A --map path stands in both layouts, so the second round skips a path equal to the
            // first layout's and the message lists it once.
            if (in.paths[l][f].empty() || (l == 1 && in.paths[1][f] == in.paths[0][f])) continue;
            list += (list.empty() ? "" : ", ") + Orvane_mmdb_path_text(in.paths[l][f]);
            if (l == 0 && !in.fallbacks[f].empty())
                list += ", " + Orvane_mmdb_path_text(in.fallbacks[f]);
        }
    }
    return list;
}

// Each --prefer FILE must be an input; the inputs' ranks follow the order of --prefer.
bool rank_inputs(const OrvaneBuildOptions &o, std::vector<int> *rank, std::string *error) {
    // INT_MAX marks an input that no --prefer names. With inputs A, B, C and --prefer C --prefer
    // A, the ranks become 1, INT_MAX, 0.
    rank->assign(o.inputs.size(), INT_MAX);
    for (size_t p = 0; p < o.prefer.size(); ++p) {
        bool found = false;
        for (size_t i = 0; i < o.inputs.size(); ++i) {
            if (std::strcmp(o.inputs[i], o.prefer[p]) != 0) continue;
            found = true;
            // The search goes on after a match, so a file given twice as input is ranked at both
            // places. A file repeated in --prefer keeps its first, lower rank.
            if ((*rank)[i] == INT_MAX) (*rank)[i] = int(p);
        }
        if (!found) {
            *error = std::string("--prefer ") + o.prefer[p] + ": not one of the inputs";
            return false;
        }
    }
    return true;
}

}  // namespace

// *writer_out is set once the type and the column count have passed, before the second walk. A
// later failure therefore returns an error code with a writer already handed over, which the
// caller still owns.
int Orvane_build_merged(const OrvaneBuildOptions &o, const std::vector<OrvaneInputFormat> &formats,
                        OrvaneWriter **writer_out, int *db_type, OrvaneBuildCounts *counts,
                        OrvaneProgress *progress) {
    OrvaneCountryNames countries;
    std::string error;
    // A failed load is reported but does not stop the build.
    if (!Orvane_country_names_load(&countries, ORVANE_ISO_3166_PATH, &error)) {
        Orvane_message("%s; long country names only from the data", error.c_str());
    }
    OrvaneMergeInputs merge;
    if (!rank_inputs(o, &merge.rank, &error)) {
        Orvane_message("%s", error.c_str());
        return OrvaneExitUsage;
    }
    for (const char *path : o.inputs) merge.names.push_back(path);
    OrvaneMmdbShared shared;
    shared.map = &o.map;
    shared.countries = &countries;
    Inputs inputs;
    // The formats are kept in separate lists, so these map back to the options' order: for a.mmdb,
    // b.csv, c.mmdb, mmdb_index is {0, 2} and csv_index is {1}.
    std::vector<int> mmdb_index;  // input index of each MMDB input
    std::vector<size_t> csv_index;
    std::vector<std::unique_ptr<OrvaneLegacyInput>> legacy;  // read whole before the walks
    std::vector<size_t> legacy_index;
    for (size_t i = 0; i < o.inputs.size(); ++i) {
        const char *path = o.inputs[i];
        if (formats[i] == OrvaneInputLegacy) {
            legacy.push_back(std::make_unique<OrvaneLegacyInput>());
            legacy_index.push_back(i);
            if (!Orvane_legacy_read(legacy.back().get(), path, &error)) {
                return input_error(path, error);
            }
            continue;
        }
        if (formats[i] == OrvaneInputCsv) {
            // A CSV input's path is used three times below: once for its fields and once per
            // family for its ranges. An MMDB "-" does not come here and is opened further down.
            if (path[0] == '-' && path[1] == '\0') {
                Orvane_message("standard input is read only as the one input");
                return OrvaneExitUsage;
            }
            csv_index.push_back(i);
            continue;
        }
        inputs.list.push_back(std::make_unique<OrvaneMmdbInput>());
        mmdb_index.push_back(int(i));
        if (!Orvane_mmdb_open(inputs.list.back().get(), path, &shared, &error)) {
            return input_error(path, error);
        }
    }

    // First walk: every distinct record decoded.
    Orvane_progress_start(progress, -1);
    std::vector<OrvaneRangeSource *> sources;
    if (!start_walk(&inputs, mmdb_index, &sources, &error)) return input_error("", error);
    uint64_t seen = 0;
    // The ranges themselves are dropped. The walk is run to its end for what it leaves behind: the
    // shared values, the held and named fields, and the network counts, which the checks below
    // read.
    for (OrvaneRangeSource *s : sources) {
        OrvaneSourceRange r;
        OrvaneSourceStatus status;
        while ((status = s->next(s->state, &r, &error)) == OrvaneSourceNext) {
            Orvane_progress_count(progress, ++seen, "networks read");
        }
        if (status == OrvaneSourceError) return input_error(s->name, error);
    }
    // An input that gives nothing would only cut the others' ranges: it is refused, naming
    // where it was looked in.
    for (auto &in : inputs.list) {
        bool any = false;
        for (bool h : in->held) any = any || h;
        // An input without a single network is let through here; the count after the merge catches
        // the case where no input had any.
        if (any || (in->networks[0] + in->networks[1]) == 0) continue;
        Orvane_progress_end(progress);
        return input_error(in->path, "no record holds any of the fields looked for (" +
                                         looked_for(*in) + "); --map FIELD=PATH names others");
    }
    OrvaneFieldSet fields = shared.held;
    // A field seen only as empty text is in named but not in held. It still counts towards the
    // type here, while the choice of country names below looks at held alone.
    for (int f = 0; f < OrvaneFieldCount; ++f) fields[f] = fields[f] || shared.named[f];
    // Long country names from iso-codes, as MMDB and CSV inputs take theirs, when another
    // input gives countries too; libGeoIP's own otherwise.
    bool iso_names = shared.held[OrvaneFieldCountryShort];
    for (size_t i : csv_index) {
        OrvaneFieldSet csv_fields{};
        int status;
        if (!Orvane_csv_source_fields(o, o.inputs[i], &csv_fields, &status, &error)) {
            Orvane_progress_end(progress);
            Orvane_message("%s: %s", o.inputs[i], error.c_str());
            return status;
        }
        for (int f = 0; f < OrvaneFieldCount; ++f) fields[f] = fields[f] || csv_fields[f];
        iso_names = iso_names || csv_fields[OrvaneFieldCountryShort];
    }
    for (auto &in : legacy) {
        for (int f = 0; f < OrvaneFieldCount; ++f) fields[f] = fields[f] || in->gives[f];
    }
    // A --map path must be in some record (a CSV input's header must have the column).
    OrvaneFieldSet missing{};
    bool any_missing = false, any_field = false;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        // Fields from all formats count, so a mapped field that only a CSV or legacy input gives
        // is not missing.
        missing[f] = o.map.set[f] && !fields[f];
        any_missing = any_missing || missing[f];
        any_field = any_field || fields[f];
    }
    if (any_missing && !inputs.list.empty() && !Orvane_mmdb_check_map(shared, &error)) {
        Orvane_progress_end(progress);
        return input_error(o.inputs[size_t(mmdb_index[0])], error);
    }
    if (!any_field) {
        Orvane_progress_end(progress);
        return input_error(o.inputs[0], "no record holds any of the mapped fields (see --map)");
    }
    int type = choose_type(o, fields);
    if (type == 0) {
        return input_error(o.inputs[0], "no type holds all of " + Orvane_field_list(fields));
    }

    // A column count of 0 sets no limit to check.
    if (o.column_count != 0 && o.column_count < Orvane_highest_column(unsigned(type))) {
        Orvane_message("type %d needs at least %d columns", type,
                       Orvane_highest_column(unsigned(type)));
        return OrvaneExitUsage;
    }
    OrvaneWriterOptions wo = o.writer;
    wo.db_type = uint8_t(type);
    OrvaneWriter *writer = Orvane_writer_new(wo);
    if (writer == nullptr) {
        Orvane_message("cannot set up a writer for type %d", type);
        return OrvaneExitUsage;
    }
    *writer_out = writer;
    *db_type = type;

    // Summed before the second walk starts, since the counts are those of the last pass. CSV and
    // legacy ranges are not in the reservation.
    uint64_t networks[2] = {};
    for (auto &in : inputs.list) networks[0] += in->networks[0], networks[1] += in->networks[1];
    Orvane_writer_reserve(writer, networks[0], networks[1]);

    // Values reduced to the type's fields, so that networks differing only in fields the
    // file cannot hold become one range.
    OrvaneFieldSet keep = Orvane_type_fields(type);
    bool all_kept = true;
    // Only a field that is held and absent from the type forces a reduction; a field of the type
    // that no record holds does not.
    for (int f = 0; f < OrvaneFieldCount; ++f) all_kept = all_kept && (keep[f] || !shared.held[f]);
    OrvaneValueTable kept;
    if (!all_kept) {
        size_t count = Orvane_value_count(shared.values);
        shared.remap.reserve(count);
        for (uint32_t id = 0; id < count; ++id) {
            // Ids are visited in order, so remap[id] is the new id of old value id. If the type
            // has a country but no city, two records that differ only in their city get the same
            // new id.
            shared.remap.push_back(Orvane_value_id(
                &kept, Orvane_values_keep(Orvane_value_get(shared.values, id), keep)));
        }
        // Swapping with an empty vector gives the memory back, which clear() need not do. It must
        // follow the loop above, which still reads these values.
        std::vector<uint32_t>().swap(shared.values.words);
        Orvane_value_table_freeze(&shared.values);
        std::vector<std::string>().swap(shared.values.texts);
    }
    // Without fields to drop the decoded values are the ones written.
    OrvaneValueTable *mmdb_values = all_kept ? &shared.values : &kept;
    Orvane_value_table_freeze(mmdb_values);
    // All MMDB inputs share this one table, at index 0, and it is added even when there are none.
    // Each later source takes the next index just before its table is pushed: with one CSV and one
    // legacy input, the CSV gets 1 for IPv4 and 2 for IPv6, and the legacy input gets 3.
    merge.spaces.push_back({mmdb_values, {}});

    // Second walk: ranges into the writer.
    Orvane_progress_phase(progress, "joining networks into ranges");
    // This clears the source list, so the CSV and legacy sources can be added only after it.
    if (!start_walk(&inputs, mmdb_index, &sources, &error)) return input_error("", error);
    std::vector<std::unique_ptr<OrvaneCsvSource>> csv_sources;
    for (size_t i : csv_index) {
        for (int family : {4, 6}) {
            // Held by pointer because the vector grows while sources and merge.spaces already
            // point into earlier elements.
            csv_sources.push_back(std::make_unique<OrvaneCsvSource>());
            OrvaneCsvSource *c = csv_sources.back().get();
            if (!Orvane_csv_source_open(c, o, o.inputs[i], family, type, &error)) {
                return input_error(o.inputs[i], error);
            }
            c->source.input = int(i);
            c->source.space = int(merge.spaces.size());
            merge.spaces.push_back({&c->values, {}});
            sources.push_back(&c->source);
        }
    }
    for (size_t k = 0; k < legacy.size(); ++k) {
        // Has to wait until here, as it needs the final type's fields and the settled choice of
        // country names.
        Orvane_legacy_source(legacy[k].get(), keep, iso_names, countries);
        legacy[k]->source.input = int(legacy_index[k]);
        legacy[k]->source.space = int(merge.spaces.size());
        merge.spaces.push_back({&legacy[k]->values, {}});
        sources.push_back(&legacy[k]->source);
    }
    uint64_t joined = 0;
    for (int family : {4, 6}) {
        OrvaneMergeCounts merged;
        // Both rounds get the full source list; the family argument tells the merge which one is
        // under way.
        if (!Orvane_merge_sources(sources, family, &merge, writer, &merged, &error)) {
            Orvane_progress_end(progress);
            Orvane_message("%s", error.c_str());
            return OrvaneExitInput;
        }
        counts->read[family == 4 ? 0 : 1] = merged.read;
        counts->written[family == 4 ? 0 : 1] = merged.written;
        joined += merged.joined;
    }
    counts->networks = !inputs.list.empty();
    counts->joined = joined;
    // Reached with the writer already set up, so an input without networks is still reported as an
    // error and not as an empty result.
    if (counts->read[0] + counts->read[1] == 0) {
        return input_error(o.inputs[0], "no networks in the input");
    }
    return OrvaneExitOk;
}
