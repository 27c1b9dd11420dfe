// The two built-in layouts of MMDB records: where each field stands in a nested record
// (country.iso_code, city.names.en ...) and in a flat one (country_code, city ...). The
// presets of the City, Country and ASN databases (builder/mmdb_presets.h) read the nested
// paths of this table, and records of a database without a preset are read by either.
#ifndef ORVANE_BUILDER_MMDB_LAYOUTS_H
#define ORVANE_BUILDER_MMDB_LAYOUTS_H

#include <span>
#include <string>
#include <vector>

#include "orvane/fields.h"

struct OrvaneMmdbLayoutRow {
    OrvaneField field;
    const char *nested;  // dotted path; never null
    const char *flat;    // null: flat records do not hold the field
};

enum OrvaneMmdbLayout { OrvaneMmdbNested = 0, OrvaneMmdbFlat = 1 };

// One row per field that the layouts hold.
std::span<const OrvaneMmdbLayoutRow> Orvane_mmdb_layout_rows();

// The row's path in layout; null where that layout does not hold the field.
const char *Orvane_mmdb_layout_path(const OrvaneMmdbLayoutRow &row, OrvaneMmdbLayout layout);

// "a.b.0.c" as its parts, and back.
std::vector<std::string> Orvane_mmdb_split_path(const std::string &dotted);
std::string Orvane_mmdb_path_text(const std::vector<std::string> &parts);

#endif
