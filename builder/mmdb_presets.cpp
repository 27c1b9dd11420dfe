/*
 * Picks the preset for a database_type, which tells where the fields stand in that database's
 * records. Orvane_mmdb_preset first tries the name in a "(compat=...)" note, then the longest
 * entry of kKnown that fits the type, and calls that entry's function. The function builds its
 * preset on first use in a static local, so the pointer handed out stays good and later calls
 * return the same object. Some presets are cut from the nested layout rows, some add paths to such
 * a cut, and the rest name a single path.
 */
#include "builder/mmdb_presets.h"

#include <cstring>

#include "builder/mmdb_layouts.h"

namespace {

// Written by hand, not derived from the paths: a place field added to the layout rows has to be
// struck from this text and from the longer one in enterprise(), which replaces it.
constexpr const char kPlaceLeftOut[] =
    "continent, registered_country, represented_country, traits, location.accuracy_radius, "
    "location.metro_code, subdivisions after the first, geoname_ids, names in other "
    "languages";

// Decides which preset a layout row goes to. A field not listed here counts as a place field, so
// the City and Enterprise presets read its nested path.
bool is_network_field(OrvaneField f) {
    return f == OrvaneFieldAsn || f == OrvaneFieldAs;
}

// The nested layout's place fields (builder/mmdb_layouts.h), or its AS ones.
OrvaneMmdbPreset nested_rows(const char *name, const char *left_out, bool network) {
    // The empty braces set all paths and fallbacks to null, and the loop fills in its own fields
    // only. Pointers are stored, not text, so name and left_out must outlive the preset, as
    // literals do.
    OrvaneMmdbPreset p{name, {}, {}, left_out};
    for (const OrvaneMmdbLayoutRow &row : Orvane_mmdb_layout_rows()) {
        if (is_network_field(row.field) == network) p.paths[row.field] = row.nested;
    }
    return p;
}

OrvaneMmdbPreset place(const char *name) {
    return nested_rows(name, kPlaceLeftOut, false);
}

OrvaneMmdbPreset network(const char *name, const char *left_out) {
    return nested_rows(name, left_out, true);
}

const OrvaneMmdbPreset &nested() {
    static const OrvaneMmdbPreset p = place("City");
    return p;
}

const OrvaneMmdbPreset &asn() {
    static const OrvaneMmdbPreset p = network("ASN", "nothing");
    return p;
}

const OrvaneMmdbPreset &isp() {
    static const OrvaneMmdbPreset p = [] {
        OrvaneMmdbPreset p = network("ISP", "organization where a record names its isp");
        p.paths[OrvaneFieldIsp] = "isp";
        // A record with both isp and organization answers with isp, one with organization alone
        // answers with that.
        p.fallbacks[OrvaneFieldIsp] = "organization";
        p.paths[OrvaneFieldMcc] = "mobile_country_code";
        p.paths[OrvaneFieldMnc] = "mobile_network_code";
        return p;
    }();
    return p;
}

const OrvaneMmdbPreset &enterprise() {
    static const OrvaneMmdbPreset p = [] {
        OrvaneMmdbPreset p = place("Enterprise");
        p.paths[OrvaneFieldAsn] = "traits.autonomous_system_number";
        p.paths[OrvaneFieldAs] = "traits.autonomous_system_organization";
        p.paths[OrvaneFieldIsp] = "traits.isp";
        p.fallbacks[OrvaneFieldIsp] = "traits.organization";
        p.paths[OrvaneFieldDomain] = "traits.domain";
        p.paths[OrvaneFieldNetspeed] = "traits.connection_type";
        p.paths[OrvaneFieldUsagetype] = "traits.user_type";
        p.paths[OrvaneFieldMcc] = "traits.mobile_country_code";
        p.paths[OrvaneFieldMnc] = "traits.mobile_network_code";
        p.left_out =
            "continent, registered_country, represented_country, the confidence values, "
            "location.accuracy_radius, location.metro_code, traits.organization where a record "
            "names its traits.isp, the traits.is_* flags, traits.static_ip_score, subdivisions "
            "after the first, geoname_ids, names in "
            "other languages";
        return p;
    }();
    return p;
}

OrvaneMmdbPreset one_path(const char *name, OrvaneField field, const char *path) {
    OrvaneMmdbPreset p{name, {}, {}, "nothing"};
    p.paths[field] = path;
    return p;
}

const OrvaneMmdbPreset &connection_type() {
    static const OrvaneMmdbPreset p =
        one_path("Connection-Type", OrvaneFieldNetspeed, "connection_type");
    return p;
}

const OrvaneMmdbPreset &domain() {
    static const OrvaneMmdbPreset p = one_path("Domain", OrvaneFieldDomain, "domain");
    return p;
}

struct Known {
    const char *database_type;
    const OrvaneMmdbPreset &(*preset)();
};

// The order is free, as the longest fit wins. Functions in place of objects leave a preset unbuilt
// until a type asks for it.
const Known kKnown[] = {
    {"GeoLite2-City", nested},
    {"GeoLite2-Country", nested},
    {"GeoIP2-City", nested},
    {"GeoIP2-Country", nested},
    {"GeoIP2-Precision-City", nested},
    {"GeoIP2-Precision-Country", nested},
    {"DBIP-City-Lite", nested},
    {"DBIP-Country-Lite", nested},
    {"DBIP-City", nested},
    {"DBIP-Country", nested},
    {"DBIP-Location", nested},
    {"City", nested},
    {"Country", nested},
    {"GeoLite2-ASN", asn},
    {"GeoIP2-ASN", asn},
    {"DBIP-ASN-Lite", asn},
    {"DBIP-ASN", asn},
    {"ASN", asn},
    {"GeoIP2-ISP", isp},
    {"GeoIP2-Precision-ISP", isp},
    {"DBIP-ISP", isp},
    {"ISP", isp},
    {"GeoIP2-Enterprise", enterprise},
    {"GeoIP2-Precision-Enterprise", enterprise},
    {"DBIP-Location-ISP", enterprise},
    {"Enterprise", enterprise},
    {"GeoIP2-Connection-Type", connection_type},
    {"Connection-Type", connection_type},
    {"GeoIP2-Domain", domain},
    {"Domain", domain},
};

// name, or name followed by a space or a dash ("GeoIP2-City-Europe", "DBIP-ASN-Lite (...)");
// the short names ("City", "ASN") only in full, as in "(compat=City)".
bool names(const std::string &type, const char *name) {
    size_t n = std::strlen(name);
    if (std::strchr(name, '-') == nullptr) return type == name;
    return type.compare(0, n, name) == 0 && (type.size() == n || type[n] == ' ' || type[n] == '-');
}

}  // namespace

const OrvaneMmdbPreset *Orvane_mmdb_preset(const std::string &database_type) {
    size_t compat = database_type.find("(compat=");
    if (compat != std::string::npos) {
        size_t end = database_type.find(')', compat);
        // 8 is the length of "(compat=". Without a closing bracket end is npos, and the count is
        // still large enough to take the rest of the text. A name that kKnown lacks falls through
        // to the match on the whole type.
        std::string named = database_type.substr(compat + 8, end - compat - 8);
        for (const Known &k : kKnown) {
            if (named == k.database_type) return &k.preset();
        }
    }
    // The longest name that fits: "DBIP-ASN-Lite" before "DBIP-ASN".
    const Known *best = nullptr;
    // "DBIP-Location-ISP" fits two entries, "DBIP-Location" with 13 bytes and its own with 17, and
    // so gets the Enterprise preset, not City.
    for (const Known &k : kKnown) {
        if (names(database_type, k.database_type) &&
            (best == nullptr || std::strlen(k.database_type) > std::strlen(best->database_type))) {
            best = &k;
        }
    }
    return best != nullptr ? &best->preset() : nullptr;
}
