/*
 * Holds the field paths of the two built-in layouts and converts paths between dotted text and
 * parts. A null path means that the layout has no place for the field, which callers must test
 * before splitting it.
 */
#include "builder/mmdb_layouts.h"

namespace {

const OrvaneMmdbLayoutRow kRows[] = {
    {OrvaneFieldCountryShort, "country.iso_code", "country_code"},
    {OrvaneFieldCountryLong, "country.names.en", nullptr},
    {OrvaneFieldRegion, "subdivisions.0.names.en", "state1"},
    {OrvaneFieldCity, "city.names.en", "city"},
    {OrvaneFieldLatitude, "location.latitude", "latitude"},
    {OrvaneFieldLongitude, "location.longitude", "longitude"},
    {OrvaneFieldZipcode, "postal.code", "postcode"},
    {OrvaneFieldTimezone, "location.time_zone", "timezone"},
    {OrvaneFieldAsn, "autonomous_system_number", nullptr},
    {OrvaneFieldAs, "autonomous_system_organization", nullptr},
};

}  // namespace

std::span<const OrvaneMmdbLayoutRow> Orvane_mmdb_layout_rows() {
    return kRows;
}

const char *Orvane_mmdb_layout_path(const OrvaneMmdbLayoutRow &row, OrvaneMmdbLayout layout) {
    return layout == OrvaneMmdbNested ? row.nested : row.flat;
}

// "subdivisions.0.names.en" gives four parts, with the index 0 kept as text. An empty string gives
// one empty part, not an empty list.
std::vector<std::string> Orvane_mmdb_split_path(const std::string &dotted) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = dotted.find('.', start);
        // At the last part dot is npos, and the oversized length makes substr take all that
        // remains.
        parts.push_back(dotted.substr(start, dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

std::string Orvane_mmdb_path_text(const std::vector<std::string> &parts) {
    std::string s;
    for (const std::string &p : parts) s += (s.empty() ? "" : ".") + p;
    return s;
}
