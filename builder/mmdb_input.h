// MMDB files as orvane-build input, read through libmaxminddb: an open input and what it has
// learnt of its records. Its tree is walked by builder/mmdb_tree_walk.h, and each record's
// fields are read by builder/mmdb_record_values.h.
//
// Which fields come from where: the preset of the metadata's database_type
// (builder/mmdb_presets.h) when it has one; otherwise, for each record, the one of the two
// built-in layouts (builder/mmdb_layouts.h) that it holds fields of. --map FIELD=PATH goes on
// top of either.
#ifndef ORVANE_BUILDER_MMDB_INPUT_H
#define ORVANE_BUILDER_MMDB_INPUT_H

#include <maxminddb.h>

#include <array>
#include <string>
#include <vector>

#include "builder/country_names.h"
#include "builder/field_values.h"
#include "builder/mmdb_presets.h"
#include "builder/record_offset_map.h"

// What every MMDB input shares: the --map choices, the country names, the value table.
struct OrvaneMmdbShared {
    const OrvaneFieldMap *map = nullptr;
    const OrvaneCountryNames *countries = nullptr;
    OrvaneValueTable values;
    OrvaneFieldSet held{};  // fields that some record holds
    // Fields that some record gives as an empty text: none holds them, but the data has
    // their place, and the type keeps it (DB-IP's Lite postal codes, "-" throughout).
    OrvaneFieldSet named{};
    std::vector<uint32_t> remap;  // value id -> id after Orvane_values_keep; empty: none
    bool quiet = false;           // the preset notice is not given
    bool notice_given = false;    // the 6to4/Teredo notice, said once
};

struct OrvaneMmdbInput {
    std::string path;
    MMDB_s mmdb{};
    bool opened = false;
    int tree_bits = 0;  // 32 or 128
    OrvaneMmdbShared *shared = nullptr;
    std::string database_type;
    const OrvaneMmdbPreset *preset = nullptr;
    // Where each field is read: the path's parts, empty for a field not read. Without a
    // preset: the nested layout, and the flat one for records that hold none of its fields.
    std::array<std::vector<std::string>, OrvaneFieldCount> paths[2];
    // The preset's second choice for a field, read where paths[0] finds nothing.
    std::array<std::vector<std::string>, OrvaneFieldCount> fallbacks;
    OrvaneFieldSet mapped{};   // fields whose path --map gives
    OrvaneFieldSet held{};     // fields that some record of this input holds
    uint64_t records[2] = {};  // distinct records read by each layout
    OrvaneOffsetMap value_of_offset;
    // Neighbouring networks often share their record: the last one is kept at hand.
    // No 32-bit offset equals the start value, not even the -1 of a damaged record.
    uint64_t last_offset = UINT64_MAX;
    uint32_t last_id = 0;
    uint64_t networks[2] = {};     // read in the last pass: IPv4, IPv6
    bool mapped_compared = false;  // ::ffff:0:0/96 held against ::/96, in the first pass
};

bool Orvane_mmdb_open(OrvaneMmdbInput *input, const char *path, OrvaneMmdbShared *shared,
                      std::string *error);
void Orvane_mmdb_close(OrvaneMmdbInput *input);

// After the first pass: a --map whose path no record of any input holds is an error.
bool Orvane_mmdb_check_map(const OrvaneMmdbShared &shared, std::string *error);

#endif
