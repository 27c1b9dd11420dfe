/*
 * Checks CSV rows and turns them into writer ranges: Orvane_csv_to_range does it for columns in
 * the type's own order, and named columns share its steps for the ends and the fields.
 * Orvane_csv_range_init must come first. The state remembers the previous range of each family
 * apart, so IPv4 and IPv6 rows may be mixed as long as each family is sorted. A refused row
 * returns false with the reason in *error.
 */
#include "builder/csv_range.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "builder/range_end.h"

namespace {

// Both limits count bytes, not characters: a letter such as é takes two in UTF-8.
constexpr size_t kMaxText = 255;
constexpr size_t kMaxShortCountry = 2;

bool fail(std::string *error, const std::string &message) {
    *error = message;
    return false;
}

}  // namespace

// Text of up to 40 bytes is shown whole; from 41 on, the first 40 and "..." are.
std::string Orvane_csv_quoted(const std::string &text) {
    constexpr size_t kShown = 40;
    if (text.size() <= kShown) return "\"" + text + "\"";
    return "\"" + text.substr(0, kShown) + "...\"";
}

namespace {

std::string quoted(const std::string &text) {
    return Orvane_csv_quoted(text);
}

// A decimal number that fills the whole field and fits a float.
bool parse_coordinate(const std::string &text, float *value) {
    // strtod skips leading white space by itself, so it has to be refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old ERANGE would fail a good
    // number.
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    // end must reach the full size, so "12.5 " and "12.5N" fail. "nan" and "inf" do parse, and
    // isfinite refuses them.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(d)) return false;
    float f = float(d);
    // 1e39 is a finite double but too large for a float.
    if (!std::isfinite(f)) return false;
    *value = f;
    return true;
}

// True means the count is wrong and error is set, the reverse of the other checks here. The 2 is
// for from and to: type 3 has 4 fields, so its rows need 6.
bool wrong_count(const OrvaneCsvRangeState *state, const OrvaneCsvRecord &record,
                 std::string *error) {
    size_t expected = size_t(state->columns.count) + 2;
    if (record.count == expected) return false;
    fail(error, std::to_string(record.count) + " fields where type " +
                    std::to_string(state->db_type) + " has " + std::to_string(expected) + ": " +
                    Orvane_csv_column_names(state->db_type));
    return true;
}

// Order against the previous range of the same family (with overlaps allowed, to is the
// highest end so far).
bool check_order(OrvaneCsvFamilyState *family, const std::array<uint8_t, 16> &from,
                 const std::array<uint8_t, 16> &to, uint64_t line, bool overlaps_allowed,
                 std::string *error) {
    // The arrays compare byte by byte from the first, which is address order. An equal start is
    // not unsorted; it is left to the overlap test.
    if (family->any && from < family->from) {
        return fail(error, "ranges are not sorted: this one starts below the range on line " +
                               std::to_string(family->line));
    }
    if (family->any && from <= family->to && !overlaps_allowed) {
        return fail(error, "this range overlaps the range on line " + std::to_string(family->line));
    }
    bool below = family->any && to < family->to;
    family->any = true;
    family->from = from;
    if (!below) family->to = to;
    family->line = line;
    return true;
}

}  // namespace

// Resets the whole state, so a caller that changes overlaps_allowed must do it after this call.
void Orvane_csv_range_init(OrvaneCsvRangeState *state, int db_type) {
    *state = OrvaneCsvRangeState{};
    state->db_type = db_type;
    state->columns = Orvane_csv_columns(db_type);
}

bool Orvane_csv_is_header(const OrvaneCsvRecord &record) {
    if (record.count == 0) return false;
    const std::string &first = record.fields[0];
    if (Orvane_parse_range_end(first).kind != OrvaneRangeEndInvalid) return false;
    // A mistyped address (1.2.3.O, 10.0.0.256, fe80::g, " 1.2.3.4") must be reported, not
    // skipped as a header: a field that starts with a digit or holds a colon is an address
    // gone wrong, and a header's first field holds some character that no address is
    // written with.
    if (first.empty() || (first[0] >= '0' && first[0] <= '9')) return false;
    if (first.find(':') != std::string::npos) return false;
    // "from" is a header because of its r; "beef" could be part of an address and is treated as
    // data, so it gets reported.
    return first.find_first_not_of("0123456789abcdefABCDEF. \t") != std::string::npos;
}

bool Orvane_csv_check_header(const OrvaneCsvRangeState *state, const OrvaneCsvRecord &record,
                             std::string *error) {
    // Only the number of columns is compared; their names are not looked at.
    if (!wrong_count(state, record, error)) return true;
    *error = "header line: " + *error;
    return false;
}

bool Orvane_csv_set_ends(OrvaneCsvRangeState *state, const OrvaneRangeEnd &from,
                         const OrvaneRangeEnd &to, uint64_t line, OrvaneWriterRange *range,
                         std::string *error) {
    auto is_ipv6 = [](const OrvaneRangeEnd &e) {
        return e.kind == OrvaneRangeEndIpv6Text ||
               (e.kind == OrvaneRangeEndInteger && Orvane_range_end_above_ipv4(e));
    };
    // One IPv6 end makes the whole range IPv6, so an integer may stand beside an IPv6 address, but
    // a dotted IPv4 address may not.
    bool ipv6 = is_ipv6(from) || is_ipv6(to);
    if (ipv6 && (from.kind == OrvaneRangeEndIpv4Text || to.kind == OrvaneRangeEndIpv4Text)) {
        return fail(error, "from and to are of different address families");
    }
    // Tested before check_order, which stores the ends, so that a reversed range does not enter
    // the state.
    if (from.value > to.value) return fail(error, "from is above to");
    OrvaneCsvFamilyState *family = ipv6 ? &state->ipv6 : &state->ipv4;
    if (!check_order(family, from.value, to.value, line, state->overlaps_allowed, error)) {
        return false;
    }

    // Only this family's ends are set; the other family's keep whatever the reused range held.
    range->family = ipv6 ? 6 : 4;
    if (ipv6) {
        range->ipv6_from = from.value;
        range->ipv6_to = to.value;
    } else {
        range->ipv4_from = Orvane_range_end_ipv4(from);
        range->ipv4_to = Orvane_range_end_ipv4(to);
    }
    return true;
}

bool Orvane_csv_set_field(int field, std::string *text, OrvaneWriterRange *range,
                          std::string *error) {
    const char *name = orvane_fields[field].name;
    // Coordinates have no "-" for a missing value: an empty one is refused as not a number.
    if (field == OrvaneFieldLatitude || field == OrvaneFieldLongitude) {
        float *value = field == OrvaneFieldLatitude ? &range->latitude : &range->longitude;
        if (!parse_coordinate(*text, value)) {
            return fail(error, std::string(name) + " is not a number: " + quoted(*text));
        }
        return true;
    }
    if (field == OrvaneFieldCountryShort && text->size() > kMaxShortCountry) {
        return fail(error, "country_short is over 2 bytes: " + quoted(*text));
    }
    if (text->size() > kMaxText) {
        return fail(error, std::string(name) + " is over 255 bytes (" +
                               std::to_string(text->size()) + " bytes)");
    }
    // Swapping hands the record's buffer to the range and back next time: no copies. An
    // empty field is a value the row lacks, "-" as in a gap.
    if (text->empty()) text->assign(1, '-');
    range->texts[field].swap(*text);
    return true;
}

bool Orvane_csv_to_range(OrvaneCsvRangeState *state, OrvaneCsvRecord *record,
                         OrvaneWriterRange *range, std::string *error) {
    // Must come first: it guarantees that fields 0, 1 and i + 2 below exist.
    if (wrong_count(state, *record, error)) return false;

    OrvaneRangeEnd from = Orvane_parse_range_end(record->fields[0]);
    OrvaneRangeEnd to = Orvane_parse_range_end(record->fields[1]);
    if (from.kind == OrvaneRangeEndInvalid) {
        return fail(error, "from is no address or integer: " + quoted(record->fields[0]));
    }
    if (to.kind == OrvaneRangeEndInvalid) {
        return fail(error, "to is no address or integer: " + quoted(record->fields[1]));
    }
    if (!Orvane_csv_set_ends(state, from, to, record->line, range, error)) return false;
    // Field i of the type sits two columns further on, after from and to: in type 3, region is
    // field 2 and is read from fields[4]. Fields outside the type are not touched.
    for (int i = 0; i < state->columns.count; ++i) {
        if (!Orvane_csv_set_field(state->columns.field[i], &record->fields[size_t(i) + 2], range,
                                  error)) {
            return false;
        }
    }
    return true;
}
