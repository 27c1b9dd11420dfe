// What orvane-build keeps of each distinct record of a keyed input (an MMDB file, a CSV file
// with named columns): the field values, stored once however many networks share them, and
// the --map choices that say where each field comes from.
#ifndef ORVANE_BUILDER_FIELD_VALUES_H
#define ORVANE_BUILDER_FIELD_VALUES_H

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane/fields.h"

using OrvaneFieldSet = std::array<bool, OrvaneFieldCount>;

// One record's values, indexed by OrvaneField; latitude and longitude are the floats.
// A field the record does not hold is "-" (0 for the two floats), as in a gap row; held has
// bit (1 << f) for each field f the record does hold, which a join of inputs goes by (a
// coordinate of 0 may be held or not).
struct OrvaneValues {
    std::array<std::string, OrvaneFieldCount> texts;
    float latitude = 0, longitude = 0;
    uint32_t held = 0;
};

static_assert(OrvaneFieldCount <= 32, "held bits in one word");

OrvaneValues Orvane_values_missing();

// Distinct values by id. Equal values get one id, so that neighbouring networks with
// equal values can be joined by comparing ids. Kept compact, as there can be millions:
// each value is a row of text ids (each distinct text stored once), the two floats and the
// held bits.
struct OrvaneValueTable {
    static constexpr size_t kWords = OrvaneFieldCount + 3;
    std::vector<std::string> texts;
    std::unordered_map<std::string, uint32_t> text_ids;
    std::vector<uint32_t> words;  // kWords per value
    struct Hash {
        const OrvaneValueTable *table;
        size_t operator()(uint32_t id) const;
    };
    struct Equal {
        const OrvaneValueTable *table;
        bool operator()(uint32_t a, uint32_t b) const;
    };
    std::unordered_set<uint32_t, Hash, Equal> ids{0, Hash{this}, Equal{this}};
    OrvaneValueTable() = default;
    OrvaneValueTable(const OrvaneValueTable &) = delete;
    OrvaneValueTable &operator=(const OrvaneValueTable &) = delete;
};

uint32_t Orvane_value_id(OrvaneValueTable *table, const OrvaneValues &values);
size_t Orvane_value_count(const OrvaneValueTable &table);
OrvaneValues Orvane_value_get(const OrvaneValueTable &table, uint32_t id);
uint32_t Orvane_value_held(const OrvaneValueTable &table, uint32_t id);
// Frees what only finding equal values needs; Orvane_value_get and _held still work.
void Orvane_value_table_freeze(OrvaneValueTable *table);

// Keeps only the fields in keep (the others become "-", and not held), for a type that
// lacks them.
OrvaneValues Orvane_values_keep(const OrvaneValues &values, const OrvaneFieldSet &keep);

// --map FIELD=SOURCE, given once per field; the last one wins.
struct OrvaneFieldMap {
    std::array<std::string, OrvaneFieldCount> source;
    OrvaneFieldSet set{};
    // CSV only: the range columns (empty: by their own names).
    std::string from, to, network;
};

// Parses "FIELD=SOURCE" into map. false with a message for an unknown field or no '='.
bool Orvane_field_map_add(OrvaneFieldMap *map, const char *text, std::string *error);

// The field named name (as in OrvaneResult, "country_short" ...), or -1.
int Orvane_field_by_name(const std::string &name);

// "country_short, city" for messages.
std::string Orvane_field_list(const OrvaneFieldSet &fields);

// The type with the fewest columns that holds every field in fields (country_long rides in
// the country column); 0 when none does.
int Orvane_smallest_type(const OrvaneFieldSet &fields);

// The fields of a type.
OrvaneFieldSet Orvane_type_fields(int db_type);

#endif
