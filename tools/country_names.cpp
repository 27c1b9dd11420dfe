// The JSON file is read with a small scanner made for its shape: a list of flat objects of
// string values. Each innermost object's "alpha_2" and "name" pairs give one entry.
#include "tools/country_names.h"

#include <cstdio>
#include <vector>

namespace {

// Codes outside ISO 3166-1 that geolocation data uses.
const char *const kBuiltIn[][2] = {
    {"XK", "Kosovo"},         {"EU", "European Union"},  {"AP", "Asia/Pacific Region"},
    {"UK", "United Kingdom"}, {"A1", "Anonymous Proxy"}, {"A2", "Satellite Provider"},
    {"O1", "Other Country"},  {"ZZ", "Unknown"},
};

// Appends code to out as one to four UTF-8 bytes, the lead byte taking the top bits and each later
// byte the next six. U+00E9 goes to the second branch: 0xC0 | 3 gives C3, and 0x80 | 0x29 gives
// A9.
void append_utf8(std::string *out, unsigned code) {
    if (code < 0x80) {
        out->push_back(char(code));
    } else if (code < 0x800) {
        out->push_back(char(0xC0 | code >> 6));
        out->push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(char(0xE0 | code >> 12));
        out->push_back(char(0x80 | (code >> 6 & 0x3F)));
        out->push_back(char(0x80 | (code & 0x3F)));
    } else {
        out->push_back(char(0xF0 | code >> 18));
        out->push_back(char(0x80 | (code >> 12 & 0x3F)));
        out->push_back(char(0x80 | (code >> 6 & 0x3F)));
        out->push_back(char(0x80 | (code & 0x3F)));
    }
}

// Reads exactly four hex digits at s[at], in either case: "00e9" gives 14 * 16 + 9 = 233. When it
// fails, *value may hold a part of the number, so callers use it only after true.
bool hex4(const std::string &s, size_t at, unsigned *value) {
    if (at + 4 > s.size()) return false;
    *value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        char c = s[i];
        // 16 is a value that no hex digit has, so it marks a character that is not one.
        unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                     : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                            : 16;
        if (d == 16) return false;
        *value = *value * 16 + d;
    }
    return true;
}

// The JSON string that starts at s[*at] (the opening quote); *at ends past the closing one.
bool read_string(const std::string &s, size_t *at, std::string *out) {
    // The caller reuses one string for every token, so old text has to go first. On failure *at
    // keeps its value.
    out->clear();
    for (size_t i = *at + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            *at = i + 1;
            return true;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // A backslash as the last character of the text leaves nothing to escape: the string is
        // unclosed.
        if (++i >= s.size()) return false;
        switch (s[i]) {
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                unsigned code;
                if (!hex4(s, i + 1, &code)) return false;
                // i stands on the 'u'; four more puts it on the last digit, and the loop's own ++i
                // then leaves the escape.
                i += 4;
                unsigned low;
                if (code >= 0xD800 && code < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' &&
                    s[i + 2] == 'u' && hex4(s, i + 3, &low) && low >= 0xDC00 && low < 0xE000) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                append_utf8(out, code);
                break;
            }
            default:
                out->push_back(s[i]);  // \" \\ \/
        }
    }
    return false;
}

}  // namespace

// Fills names->by_code from the file at path, false with a message when it can't be opened or
// gives no entry. loaded is set before anything can fail, so it tells that a load was tried, not
// that it worked.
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

    std::string key, value, code, name, token;
    bool in_key = true;
    size_t found = 0;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            // An unclosed string leaves i where it was, so going on would read it forever. Entries
            // stored before it stay.
            if (!read_string(text, &i, &token)) break;
            if (in_key) {
                key = token;
            } else if (key == "alpha_2") {
                code = token;
            } else if (key == "name") {
                name = token;
            }
            continue;
        }
        // A colon makes the next string a value; a comma or bracket makes it a key again. Strings
        // never reach these tests, since read_string consumes them with any punctuation inside.
        if (c == ':') in_key = false;
        if (c == ',' || c == '{' || c == '}' || c == '[') in_key = true;
        // A new object starts with neither half, so a code can't pair with the name of the object
        // before it.
        if (c == '{') code.clear(), name.clear();
        if (c == '}' && !code.empty() && !name.empty()) {
            // A code that comes twice keeps its last name. Clearing code is enough to stop the
            // enclosing object's '}' from storing the pair again.
            names->by_code[code] = name;
            ++found;
            code.clear();
        }
        ++i;
    }
    if (found == 0) {
        *error = std::string("no country names in ") + path;
        return false;
    }
    return true;
}

// The loaded names win over kBuiltIn, which also serves when the load failed; null when neither
// knows the code. The pointer leads into one of the two maps, so it must not outlive names.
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
