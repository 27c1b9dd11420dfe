/*
 * Opens an MMDB file, settles where each field will be read in its records, and closes it again.
 * Opening runs in a fixed order: the metadata gives the database type, the type gives the preset,
 * and the preset decides which paths are filled in. The --map check relies on the shared held
 * fields, so it means something only after a full walk has set them.
 */
#include "builder/mmdb_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "builder/mmdb_layouts.h"
#include "builder/progress.h"

namespace {

// The paths each field is read from: the preset's or the built-in layouts, --map on top.
void choose_paths(OrvaneMmdbInput *in) {
    const OrvaneFieldMap &map = *in->shared->map;
    for (int l = 0; l < 2; ++l) {
        // A preset fills only the first set of paths. The second stays empty then, apart from the
        // --map paths.
        for (int f = 0; f < OrvaneFieldCount && in->preset != nullptr && l == 0; ++f) {
            if (in->preset->paths[f] != nullptr)
                in->paths[0][f] = Orvane_mmdb_split_path(in->preset->paths[f]);
            if (in->preset->fallbacks[f] != nullptr)
                in->fallbacks[f] = Orvane_mmdb_split_path(in->preset->fallbacks[f]);
        }
        for (const OrvaneMmdbLayoutRow &row : Orvane_mmdb_layout_rows()) {
            const char *path = Orvane_mmdb_layout_path(row, OrvaneMmdbLayout(l));
            if (in->preset == nullptr && path != nullptr)
                in->paths[l][row.field] = Orvane_mmdb_split_path(path);
        }
        for (int f = 0; f < OrvaneFieldCount; ++f) {
            in->mapped[f] = map.set[f];
            // Set for both layouts, so a mapped field is read whichever layout a record follows.
            if (map.set[f]) in->paths[l][f] = Orvane_mmdb_split_path(map.source[f]);
            // Without this, a record lacking the mapped path could still get its value from the
            // preset's second choice.
            if (map.set[f]) in->fallbacks[f].clear();
        }
    }
}

// One line on what a preset reads and leaves out.
void preset_notice(const OrvaneMmdbInput &in) {
    std::string mapping;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (in.paths[0][f].empty()) continue;
        mapping += (mapping.empty() ? "" : ", ") + std::string(orvane_fields[f].name) + "=" +
                   Orvane_mmdb_path_text(in.paths[0][f]);
        if (!in.fallbacks[f].empty())
            mapping += " (else " + Orvane_mmdb_path_text(in.fallbacks[f]) + ")";
    }
    Orvane_message("%s: %s, read as %s: %s; left out: %s", in.path.c_str(),
                   in.database_type.c_str(), in.preset->name, mapping.c_str(), in.preset->left_out);
}

}  // namespace

bool Orvane_mmdb_open(OrvaneMmdbInput *input, const char *path, OrvaneMmdbShared *shared,
                      std::string *error) {
    bool standard_input = std::strcmp(path, "-") == 0;
    input->path = standard_input ? "stdin" : path;
    input->shared = shared;
    // Only a file on standard input is taken for MMDB (Orvane_is_mmdb): opened again by name.
    int status = MMDB_open(standard_input ? "/dev/stdin" : path, MMDB_MODE_MMAP, &input->mmdb);
    if (status != MMDB_SUCCESS) {
        *error = std::string("cannot read it as an MMDB file: ") + MMDB_strerror(status);
        // errno tells the cause only for an I/O error; for the other statuses it may be left over
        // from something else.
        if (status == MMDB_IO_ERROR) *error += std::string(": ") + std::strerror(errno);
        return false;
    }
    // Set before the version check, so that a file refused there is still closed by
    // Orvane_mmdb_close.
    input->opened = true;
    uint16_t version = input->mmdb.metadata.ip_version;
    if (version != 4 && version != 6) {
        *error = "unknown ip_version " + std::to_string(version) + " in the metadata";
        return false;
    }
    input->tree_bits = version == 4 ? 32 : 128;
    const char *type = input->mmdb.metadata.database_type;
    // The type can be null, and a std::string must not be built from a null pointer.
    input->database_type = type != nullptr ? type : "";
    input->preset = Orvane_mmdb_preset(input->database_type);
    choose_paths(input);
    if (input->preset != nullptr && !shared->quiet) preset_notice(*input);
    return true;
}

void Orvane_mmdb_close(OrvaneMmdbInput *input) {
    if (input->opened) MMDB_close(&input->mmdb);
    // Cleared so that a second call does nothing.
    input->opened = false;
}

bool Orvane_mmdb_check_map(const OrvaneMmdbShared &shared, std::string *error) {
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (shared.map->set[f] && !shared.held[f]) {
            *error = std::string("--map ") + orvane_fields[f].name + "=" + shared.map->source[f] +
                     ": no record holds " + shared.map->source[f];
            return false;
        }
    }
    return true;
}
