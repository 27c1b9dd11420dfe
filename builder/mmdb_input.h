// MMDB files as orvane-build input, read through libmaxminddb: the search tree is walked
// node by node (MMDB_read_node) and each record's fields are read with MMDB_aget_value.
//
// Which fields come from where: the preset of the metadata's database_type
// (builder/mmdb_presets.h) when it has one; otherwise, for each record, the one of two built-in
// layouts that it holds fields of (nested: country.iso_code, city.names.en ...; flat:
// country_code, city ...). --map FIELD=PATH goes on top of either. Each distinct record is
// decoded once and kept as a value id.
//
// IPv4 in an IPv6 tree: the ::/96 subtree gives the IPv4 networks, as lookups read them;
// ::ffff:0:0/96, when it is not an alias of it, is left out (said when its data differ).
// The 6to4 (2002::/16) and Teredo (2001::/32) subtrees are skipped: lookups of those forms
// are answered from the IPv4 table.
#ifndef ORVANE_BUILDER_MMDB_INPUT_H
#define ORVANE_BUILDER_MMDB_INPUT_H

#include <maxminddb.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "builder/country_names.h"
#include "builder/field_values.h"
#include "builder/mmdb_presets.h"
#include "builder/range_merge.h"

// True when path ends with an MMDB metadata section (its marker in the last 128 KiB).
bool Orvane_is_mmdb(const char *path);

// True when the first 64 KiB of path hold a NUL byte, which no CSV text does: an MMDB file
// that lost its end, or some other binary file.
bool Orvane_is_binary(const char *path);

// What every MMDB input shares: the --map choices, the country names, the value table.
struct OrvaneMmdbShared {
    const OrvaneFieldMap *map = nullptr;
    const OrvaneCountryNames *countries = nullptr;
    OrvaneValueTable values;
    OrvaneFieldSet held{};        // fields that some record holds
    std::vector<uint32_t> remap;  // value id -> id after Orvane_values_keep; empty: none
    bool quiet = false;           // the preset notice is not given
    bool notice_given = false;    // the 6to4/Teredo notice, said once
};

struct OrvaneMmdbInput;

// A walk of one part of the tree, depth first, lower half first: networks come out in
// ascending order. Leaves that cover a skipped prefix are split down to it.
struct OrvaneMmdbCursor {
    struct Frame {
        uint64_t record;
        uint8_t type;
        int depth;
        OrvaneU128 prefix;     // in tree bits
        uint32_t data_offset;  // of a data record
    };
    struct Skip {
        OrvaneU128 prefix;
        int depth;
        bool notice;  // say so when it holds data of its own
    };
    OrvaneMmdbInput *input = nullptr;
    OrvaneRangeSource *source = nullptr;
    int family = 4;
    int base_depth = 0;  // depth of the part's root: 96 for IPv4 in an IPv6 tree
    std::vector<Frame> stack;
    std::vector<Skip> skips;
    uint64_t ipv4_root = 0;  // the ::/96 record of an IPv6 tree (aliases point to it)
    uint64_t nodes_read = 0, node_limit = 0;
};

// Record offset -> value id: open addressing over one flat array, as it is asked once per
// network (millions of times) and a chained table misses the cache on each.
struct OrvaneOffsetMap {
    std::vector<uint64_t> slots;  // (offset + 1) << 32 | id; 0 is empty
    size_t used = 0;
};
bool Orvane_offset_find(const OrvaneOffsetMap &map, uint32_t offset, uint32_t *id);
void Orvane_offset_put(OrvaneOffsetMap *map, uint32_t offset, uint32_t id);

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
    OrvaneFieldSet mapped{};   // fields whose path --map gives
    OrvaneFieldSet held{};     // fields that some record of this input holds
    uint64_t records[2] = {};  // distinct records read by each layout
    OrvaneOffsetMap value_of_offset;
    // Neighbouring networks often share their record: the last one is kept at hand.
    // No 32-bit offset equals the start value, not even the -1 of a damaged record.
    uint64_t last_offset = UINT64_MAX;
    uint32_t last_id = 0;
    std::vector<std::unique_ptr<OrvaneMmdbCursor>> cursors;
    std::vector<std::unique_ptr<OrvaneRangeSource>> sources;
    uint64_t networks[2] = {};     // read in the last pass: IPv4, IPv6
    bool mapped_compared = false;  // ::ffff:0:0/96 held against ::/96, in the first pass
};

bool Orvane_mmdb_open(OrvaneMmdbInput *input, const char *path, OrvaneMmdbShared *shared,
                      std::string *error);
void Orvane_mmdb_close(OrvaneMmdbInput *input);

// Sets up the input's sources (fresh cursors at the start of each part of its tree) and
// appends them to sources. Called once per pass.
bool Orvane_mmdb_sources(OrvaneMmdbInput *input, std::vector<OrvaneRangeSource *> *sources,
                         std::string *error);

// After the first pass: a --map whose path no record of any input holds is an error.
bool Orvane_mmdb_check_map(const OrvaneMmdbShared &shared, std::string *error);

#endif
