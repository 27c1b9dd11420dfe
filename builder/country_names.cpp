// iso-codes ships {"3166-1": [{"alpha_2": "AW", "name": "Aruba", ...}, ...]}. The file is
// parsed and validated by nlohmann-json with exceptions off: a damaged file comes back as a
// discarded value, and entries of another shape are passed over.
#include "builder/country_names.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

// Codes outside ISO 3166-1 that geolocation data uses.
const char *const kBuiltIn[][2] = {
    {"XK", "Kosovo"},         {"EU", "European Union"},  {"AP", "Asia/Pacific Region"},
    {"UK", "United Kingdom"}, {"A1", "Anonymous Proxy"}, {"A2", "Satellite Provider"},
    {"O1", "Other Country"},  {"ZZ", "Unknown"},
};

// The returned pointer leads into object itself, so it holds only as long as the parsed document
// does. A missing key and a value that is no string both give nullptr, which lets the caller pass
// over the entry with one test.
const std::string *string_member(const nlohmann::json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string *>() : nullptr;
}

}  // namespace

// loaded is set before the file is opened, so it stays true after a failure too: it tells that a
// load was tried, not that by_code holds anything.
bool Orvane_country_names_load(OrvaneCountryNames *names, const char *path, std::string *error) {
    names->loaded = true;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        *error = std::string("cannot read the country names in ") + path +
                 " (scripts/install-deps.sh installs iso-codes)";
        return false;
    }
    std::string text;
    char block[65536];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
    std::fclose(f);

    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    size_t found = 0;
    if (document.is_object()) {
        auto list = document.find("3166-1");
        if (list != document.end() && list->is_array()) {
            for (const auto &entry : *list) {
                if (!entry.is_object()) continue;
                const std::string *code = string_member(entry, "alpha_2");
                const std::string *name = string_member(entry, "name");
                if (code == nullptr || name == nullptr || code->empty() || name->empty()) continue;
                // A code listed twice keeps the later name; found counts the entries taken, not
                // distinct codes.
                names->by_code[*code] = *name;
                ++found;
            }
        }
    }
    if (found == 0) {
        *error = std::string("no country names in ") + path;
        return false;
    }
    return true;
}

// Names from the file win over the built-in ones, and codes are matched exactly, so "xk" does not
// find the built-in "XK". The pointer leads into names or into a static map: the caller does not
// own it, and one into names lasts only while that entry does.
const std::string *Orvane_country_name(const OrvaneCountryNames &names, const std::string &code) {
    auto it = names.by_code.find(code);
    if (it != names.by_code.end()) return &it->second;
    static const std::unordered_map<std::string, std::string> built_in = [] {
        std::unordered_map<std::string, std::string> m;
        for (const auto &entry : kBuiltIn) m.emplace(entry[0], entry[1]);
        return m;
    }();
    it = built_in.find(code);
    return it != built_in.end() ? &it->second : nullptr;
}
