/*
 * Reads CSV rows by the names in their header. Orvane_csv_named_setup resolves the header and
 * --map once into column numbers, kept in OrvaneCsvNamed, and settles the database type.
 * Orvane_csv_named_to_range then uses those numbers for each record, so setup must have succeeded
 * first. The order of the ranges and the limits of each field are checked by the shared functions
 * of csv_range.
 */
#include "builder/csv_named.h"

#include <cstdio>
#include <string_view>

#include "builder/progress.h"

namespace {

// The match is exact, case included, and the first column wins; check_unique relies on that and
// looks only at the columns after it.
int column_named(const OrvaneCsvRecord &header, const std::string &name) {
    for (size_t i = 0; i < header.count; ++i) {
        if (header.fields[i] == name) return int(i);
    }
    return -1;
}

std::string header_text(const OrvaneCsvRecord &header) {
    std::string s;
    for (size_t i = 0; i < header.count; ++i) s += (i ? "," : "") + header.fields[i];
    return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}

// Returns false so that a caller can set the message and give up in one statement.
bool fail(std::string *error, const std::string &message) {
    *error = message;
    return false;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_read_name(const std::string_view name, const OrvaneFieldMap &map) {
    if (name == "network" || name == "from" || name == "to") return true;
    // Map names that were not given are empty, and would match a header column with an empty name
    // but for the last test.
    if (name == map.network || name == map.from || name == map.to) return !name.empty();
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (name == orvane_fields[f].name || (map.set[f] && name == map.source[f])) return true;
    }
    return false;
}

// name without the spaces, tabs and byte-order marks at either end; what was taken first.
std::string_view trimmed(std::string_view name, const char **what) {
    struct Stray {
        std::string_view text;
        bool at_end;
        const char *what;
    };
    static const Stray strays[] = {
        {kByteOrderMark, false, "a byte-order mark before it"},
        {" ", false, "a space before it"},
        {"\t", false, "a tab before it"},
        {kByteOrderMark, true, "a byte-order mark after it"},
        {" ", true, "a space at its end"},
        {"\t", true, "a tab at its end"},
    };
    *what = nullptr;
    // Each pass takes off at most one of each kind, so passes repeat until one finds nothing. "
    // \tcity " loses the space, the tab and the space at its end in one pass, and what says "a
    // space before it".
    for (bool again = true; again;) {
        again = false;
        for (const Stray &s : strays) {
            if (!(s.at_end ? name.ends_with(s.text) : name.starts_with(s.text))) continue;
            if (s.at_end) {
                name.remove_suffix(s.text.size());
            } else {
                name.remove_prefix(s.text.size());
            }
            if (*what == nullptr) *what = s.what;
            again = true;
        }
    }
    return name;
}

// Two columns that the build reads by one name: which one is meant cannot be told.
bool check_unique(const OrvaneCsvRecord &header, int column, std::string *error) {
    // -1 is a column that is not read, so it has no name to share.
    if (column < 0) return true;
    for (size_t j = size_t(column) + 1; j < header.count; ++j) {
        if (header.fields[j] == header.fields[size_t(column)]) {
            return fail(error, "header columns " + std::to_string(column + 1) + " and " +
                                   std::to_string(j + 1) + " are both called " + header.fields[j]);
        }
    }
    return true;
}

}  // namespace

std::string Orvane_csv_stray_header_name(const OrvaneCsvRecord &header, const OrvaneFieldMap &map) {
    for (size_t i = 0; i < header.count; ++i) {
        const std::string &name = header.fields[i];
        if (is_read_name(name, map)) continue;
        const char *what;
        std::string_view bare = trimmed(name, &what);
        // Only a name the build would read is refused; "notes " is ignored like other unknown
        // columns.
        if (what != nullptr && is_read_name(bare, map)) {
            return "header column " + std::to_string(i + 1) + " is not understood: \"" +
                   std::string(bare) + "\" with " + what;
        }
    }
    return "";
}

bool Orvane_csv_wants_names(const OrvaneCsvRecord &header, const OrvaneFieldMap &map) {
    bool any_map = !map.from.empty() || !map.to.empty() || !map.network.empty();
    for (bool set : map.set) any_map = any_map || set;
    // Columns called from and to do not ask for names by themselves: without --map or a network
    // column, such a header is read by position.
    return any_map || column_named(header, "network") >= 0;
}

// n must be freshly made: shared and names_from_codes are only ever switched on here, and the
// range columns that are not used must still be -1.
bool Orvane_csv_named_setup(OrvaneCsvNamed *n, const OrvaneCsvRecord &header,
                            const OrvaneFieldMap &map, int *db_type, std::string *error) {
    n->count = header.count;
    // Checked before the lookups, so the message names the stray character instead of saying that
    // a column which seems to be there is missing.
    std::string stray = Orvane_csv_stray_header_name(header, map);
    if (!stray.empty()) return fail(error, stray);
    auto find = [&](const std::string &name, int *column) {
        *column = column_named(header, name);
        if (*column >= 0) return true;
        return fail(error,
                    "no column is called " + name + "; the header has: " + header_text(header));
    };
    // The range columns are chosen in this order: a mapped network, mapped from or to, a column
    // called network, then columns called from and to. The first two must be found once they are
    // asked for.
    if (!map.network.empty()) {
        if (!find(map.network, &n->network)) return false;
    } else if (!map.from.empty() || !map.to.empty()) {
        // When just one end is mapped, the other keeps its default name: from=start looks for the
        // columns start and to.
        if (!find(map.from.empty() ? "from" : map.from, &n->from) ||
            !find(map.to.empty() ? "to" : map.to, &n->to)) {
            return false;
        }
    } else if ((n->network = column_named(header, "network")) < 0) {
        n->from = column_named(header, "from");
        n->to = column_named(header, "to");
        if (n->from < 0 || n->to < 0) {
            return fail(error,
                        "no network column, nor from and to columns (--map network=NAME "
                        "or from=NAME, to=NAME names them); the header has: " +
                            header_text(header));
        }
    }
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        n->column_of[f] = -1;
        // A column named by --map must exist; one that would only match a field's own name may be
        // missing, and the field is then not mapped.
        if (map.set[f] && !find(map.source[f], &n->column_of[f])) return false;
        if (!map.set[f]) n->column_of[f] = column_named(header, orvane_fields[f].name);
        n->mapped[f] = n->column_of[f] >= 0;
    }
    bool unique = check_unique(header, n->network, error) && check_unique(header, n->from, error) &&
                  check_unique(header, n->to, error);
    // Stops at the first duplicate, so its message is the one returned.
    for (int f = 0; unique && f < OrvaneFieldCount; ++f) {
        unique = check_unique(header, n->column_of[f], error);
    }
    if (!unique) return false;
    // Orvane_csv_set_field swaps the text out of the record, so when city and region read one
    // column, the second would find the wrong text. Both are marked here, and each then works on a
    // copy.
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        for (int g = 0; g < OrvaneFieldCount; ++g) {
            if (g != f && n->column_of[f] >= 0 && n->column_of[f] == n->column_of[g]) {
                n->shared[f] = true;
            }
        }
    }
    OrvaneFieldSet fields = n->mapped;
    fields[OrvaneFieldCountryLong] = false;  // in the country column
    if (*db_type == 0) {
        *db_type = Orvane_smallest_type(fields);
        if (*db_type == 0) return fail(error, "no column holds a field (see --map)");
    } else {
        OrvaneFieldSet has = Orvane_type_fields(*db_type), lacking{};
        bool any = false;
        for (int f = 0; f < OrvaneFieldCount; ++f) {
            lacking[f] = fields[f] && !has[f];
            any = any || lacking[f];
            // Fields the type lacks are no longer read, so Orvane_csv_named_to_range gives them
            // "-". mapped is not changed.
            if (!has[f]) n->column_of[f] = -1;
        }
        if (any && !n->quiet) {
            Orvane_message("type %d has no %s; those columns are left out", *db_type,
                           Orvane_field_list(lacking).c_str());
        }
    }
    // Names are looked up only when the header has no country_long column. A failed load does not
    // fail setup: it costs names, not ranges.
    if (n->mapped[OrvaneFieldCountryShort] && !n->mapped[OrvaneFieldCountryLong]) {
        n->names_from_codes = true;
        std::string why;
        if (!Orvane_country_names_load(&n->countries, ORVANE_ISO_3166_PATH, &why) && !n->quiet) {
            Orvane_message("%s; long country names are left -", why.c_str());
        }
    }
    return true;
}

bool Orvane_parse_network(const std::string &text, OrvaneRangeEnd *from, OrvaneRangeEnd *to,
                          std::string *error) {
    size_t slash = text.find('/');
    std::string shown = Orvane_csv_quoted(text);
    if (slash == std::string::npos) return fail(error, "network has no /prefix: " + shown);
    *from = Orvane_parse_range_end(std::string_view(text).substr(0, slash));
    // A plain integer is refused too: it does not say whether the prefix counts from 32 or 128
    // bits.
    if (from->kind != OrvaneRangeEndIpv4Text && from->kind != OrvaneRangeEndIpv6Text) {
        return fail(error, "network is no address/prefix: " + shown);
    }
    int bits = from->kind == OrvaneRangeEndIpv4Text ? 32 : 128;
    std::string digits = text.substr(slash + 1);
    int prefix = 0;
    // Three digits at most keep prefix under 1000, so the sum below cannot overflow. Leading zeros
    // pass: "024" is 24.
    if (digits.empty() || digits.size() > 3)
        return fail(error, "network has a bad prefix: " + shown);
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(error, "network has a bad prefix: " + shown);
        prefix = prefix * 10 + (c - '0');
    }
    if (prefix > bits)
        return fail(error, "network's prefix is over " + std::to_string(bits) + ": " + shown);
    *to = *from;
    int host = bits - prefix;  // the low host bits of the 128-bit value
    for (int i = 15; i >= 0 && host > 0; --i, host -= 8) {
        uint8_t mask = host >= 8 ? 0xFF : uint8_t((1u << host) - 1);
        if ((from->value[size_t(i)] & mask) != 0) {
            return fail(error, "network has address bits set past its prefix: " + shown);
        }
        to->value[size_t(i)] |= mask;
    }
    return true;
}

bool Orvane_csv_named_to_range(OrvaneCsvNamed *n, OrvaneCsvRangeState *state,
                               OrvaneCsvRecord *record, OrvaneWriterRange *range,
                               std::string *error) {
    // The column numbers come from the header, so equal counts are what keeps them within this
    // record's fields.
    if (record->count != n->count) {
        return fail(error, std::to_string(record->count) + " fields where the header has " +
                               std::to_string(n->count));
    }
    OrvaneRangeEnd from, to;
    if (n->network >= 0) {
        if (!Orvane_parse_network(record->fields[size_t(n->network)], &from, &to, error)) {
            return false;
        }
    } else {
        // Setup made sure that both columns exist when there is no network column.
        from = Orvane_parse_range_end(record->fields[size_t(n->from)]);
        to = Orvane_parse_range_end(record->fields[size_t(n->to)]);
        if (from.kind == OrvaneRangeEndInvalid) {
            return fail(error, "from is no address or integer: " +
                                   Orvane_csv_quoted(record->fields[size_t(n->from)]));
        }
        if (to.kind == OrvaneRangeEndInvalid) {
            return fail(error, "to is no address or integer: " +
                                   Orvane_csv_quoted(record->fields[size_t(n->to)]));
        }
    }
    // Records this range in state as the previous one, so a record must not be passed in twice.
    if (!Orvane_csv_set_ends(state, from, to, record->line, range, error)) return false;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        int c = n->column_of[f];
        if (c < 0) {
            // range is reused from row to row: without this, a field that has no column would keep
            // a text from an earlier row.
            range->texts[f].assign(1, '-');
            if (f == OrvaneFieldLatitude) range->latitude = 0;
            if (f == OrvaneFieldLongitude) range->longitude = 0;
            continue;
        }
        std::string copy;
        std::string *text = &record->fields[size_t(c)];
        if (n->shared[f]) text = &(copy = *text);  // the field's text is taken over
        if (!Orvane_csv_set_field(f, text, range, error)) return false;
    }
    // Must come after the loop, which sets the short code this looks up and puts "-" into the long
    // name. A code that nobody knows keeps "-".
    if (n->names_from_codes) {
        const std::string *name =
            Orvane_country_name(n->countries, range->texts[OrvaneFieldCountryShort]);
        range->texts[OrvaneFieldCountryLong] = name != nullptr ? *name : "-";
    }
    return true;
}
