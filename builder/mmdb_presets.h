// Where the fields are in the records of well-known MMDB databases, picked by the metadata's
// database_type, and what of those records no field of the BIN format holds. A database
// type that names a compatible one ("DBIP-Location-ISP (compat=Enterprise)") takes that one's
// preset.
#ifndef ORVANE_BUILDER_MMDB_PRESETS_H
#define ORVANE_BUILDER_MMDB_PRESETS_H

#include <string>

#include "orvane/fields.h"

struct OrvaneMmdbPreset {
    const char *name;                     // as the preset is called in messages and docs/tools.md
    const char *paths[OrvaneFieldCount];  // dotted paths into a record; null: not read
    // Read where a record holds nothing at paths[f]: the organisation of a network
    // whose record names no ISP is its isp.
    const char *fallbacks[OrvaneFieldCount];
    const char *left_out;  // what the records hold beyond them, for the notice
};

// The preset for database_type, or null for a type that has none.
const OrvaneMmdbPreset *Orvane_mmdb_preset(const std::string &database_type);

#endif
