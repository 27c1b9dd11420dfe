// English country names by ISO 3166-1 alpha-2 code, for inputs that hold codes only: from
// Debian's iso-codes (/usr/share/iso-codes/json/iso_3166-1.json), plus the few codes in real
// use that ISO does not assign (XK Kosovo, EU, AP and the like).
#ifndef ORVANE_BUILDER_COUNTRY_NAMES_H
#define ORVANE_BUILDER_COUNTRY_NAMES_H

#include <string>
#include <unordered_map>

struct OrvaneCountryNames {
    std::unordered_map<std::string, std::string> by_code;
    bool loaded = false;
};

constexpr const char *ORVANE_ISO_3166_PATH = "/usr/share/iso-codes/json/iso_3166-1.json";

// Reads path (the iso-codes JSON file). false with a message when it cannot be read or
// holds no country; the built-in names are there in any case.
bool Orvane_country_names_load(OrvaneCountryNames *names, const char *path, std::string *error);

// The name of code, or nullptr when neither iso-codes nor the built-in list knows it.
const std::string *Orvane_country_name(const OrvaneCountryNames &names, const std::string &code);

#endif
