// ORVANE_CONTINENT_CODE's text: the continent of a two-letter country code (AF, AN, AS, EU,
// NA, OC, SA), from a table that the build writes from CLDR's territory containment
// (published/make_continents.py). "-" for a code of no continent: "-" itself, the unknown
// and reserved codes (ZZ, A1, A2, O1, AP, EU), and any text that is no such code.
#ifndef ORVANE_PUBLISHED_CONTINENT_CODE_H
#define ORVANE_PUBLISHED_CONTINENT_CODE_H

#include <cstddef>

// Indexed by (first letter - 'A') * 26 + (second letter - 'A'), capitals only; "" for none.
extern const char orvane_continents[26 * 26][3];
extern const int orvane_continent_territories;  // codes with a continent in the table

// The continent of the country_short text of length bytes; never null.
inline const char *Orvane_continent_code(const char *country, size_t length) {
    if (length != 2) return "-";
    unsigned first = unsigned(country[0]) - 'A', second = unsigned(country[1]) - 'A';
    if (first >= 26 || second >= 26) return "-";
    const char *code = orvane_continents[first * 26 + second];
    return code[0] != '\0' ? code : "-";
}

#endif
