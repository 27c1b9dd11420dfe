/*
 * Turns the data record behind a network into a value id. Orvane_mmdb_value_of answers a known
 * offset from the input's caches; otherwise decode goes through the paths, read_field converts one
 * value at a time, and get makes the library call. Without a preset a record may be read twice,
 * once by each layout, and the first reading stands unless it holds nothing and the other holds
 * something. The finished values get their id from the shared value table, and the id is cached
 * under the record's offset.
 */
#include "builder/mmdb_record_values.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "builder/mmdb_layouts.h"

namespace {

// The error text in read_field spells out 255 as well, so the two change together.
constexpr size_t kMaxText = 255;

const char *type_name(uint32_t type) {
    switch (type) {
        case MMDB_DATA_TYPE_UTF8_STRING:
            return "a string";
        case MMDB_DATA_TYPE_DOUBLE:
            return "a double";
        case MMDB_DATA_TYPE_BYTES:
            return "bytes";
        case MMDB_DATA_TYPE_UINT16:
        case MMDB_DATA_TYPE_UINT32:
        case MMDB_DATA_TYPE_UINT64:
        case MMDB_DATA_TYPE_UINT128:
        case MMDB_DATA_TYPE_INT32:
            return "an integer";
        case MMDB_DATA_TYPE_MAP:
            return "a map";
        case MMDB_DATA_TYPE_ARRAY:
            return "an array";
        case MMDB_DATA_TYPE_BOOLEAN:
            return "a boolean";
        case MMDB_DATA_TYPE_FLOAT:
            return "a float";
        default:
            return "data of an unknown type";
    }
}

// FoundNothing means that the path leads to no usable value, FoundEmpty that it leads to an empty
// text. Neither counts as held, but only FoundEmpty gets into decode's empty bits. With FoundError
// the message is set.
enum Found { FoundValue, FoundNothing, FoundEmpty, FoundError };

// The entry at parts below record; FoundNothing when the record has no such path.
Found get(MMDB_entry_s *record, const std::vector<std::string> &parts, MMDB_entry_data_s *data,
          std::string *error) {
    // One slot is for the null that ends the path, so at most 15 parts fit. The slots point into
    // parts, which must stay unchanged during the call.
    const char *path[16];
    if (parts.size() >= 16) {
        *error = "path " + Orvane_mmdb_path_text(parts) + " is too long";
        return FoundError;
    }
    for (size_t i = 0; i < parts.size(); ++i) path[i] = parts[i].c_str();
    path[parts.size()] = nullptr;
    int status = MMDB_aget_value(record, data, path);
    if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return FoundNothing;
    if (status != MMDB_SUCCESS) {
        *error = std::string("damaged data: ") + MMDB_strerror(status);
        return FoundError;
    }
    return data->has_data ? FoundValue : FoundNothing;
}

template <typename T>
std::string number_text(T value) {
    // to_chars writes the shortest digits that read back to the same value, whatever the locale. T
    // keeps a float a float: 0.1f gives "0.1", where widening it to double first would give
    // "0.10000000149011612". 64 bytes are enough for the shortest form of a double.
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

// A value as the text of a text field; false for maps, arrays and bytes.
bool as_text(const MMDB_entry_data_s &d, std::string *text) {
    switch (d.type) {
        case MMDB_DATA_TYPE_UTF8_STRING:
            // The library's strings have no closing null; data_size is their length.
            text->assign(d.utf8_string, d.data_size);
            return true;
        case MMDB_DATA_TYPE_DOUBLE:
            *text = number_text(d.double_value);
            return true;
        case MMDB_DATA_TYPE_FLOAT:
            *text = number_text(d.float_value);
            return true;
        case MMDB_DATA_TYPE_UINT16:
            *text = std::to_string(d.uint16);
            return true;
        case MMDB_DATA_TYPE_UINT32:
            *text = std::to_string(d.uint32);
            return true;
        case MMDB_DATA_TYPE_INT32:
            *text = std::to_string(d.int32);
            return true;
        case MMDB_DATA_TYPE_UINT64:
            *text = std::to_string(d.uint64);
            return true;
        case MMDB_DATA_TYPE_BOOLEAN:
            *text = d.boolean ? "true" : "false";
            return true;
        // 128-bit integers end here too and are not turned into text.
        default:
            return false;
    }
}

bool as_float(const MMDB_entry_data_s &d, float *value) {
    double v;
    switch (d.type) {
        case MMDB_DATA_TYPE_DOUBLE:
            v = d.double_value;
            break;
        case MMDB_DATA_TYPE_FLOAT:
            v = double(d.float_value);
            break;
        case MMDB_DATA_TYPE_UINT16:
            v = d.uint16;
            break;
        case MMDB_DATA_TYPE_UINT32:
            v = d.uint32;
            break;
        case MMDB_DATA_TYPE_INT32:
            v = d.int32;
            break;
        case MMDB_DATA_TYPE_UTF8_STRING: {
            std::string s(d.utf8_string, d.data_size);
            char *end = nullptr;
            v = std::strtod(s.c_str(), &end);
            // The text has to be a number to its last byte: "12.5" passes, while "12.5N" stops
            // strtod at the N and fails. An empty text needs its own test, since there the end is
            // reached without a digit.
            if (s.empty() || end != s.c_str() + s.size()) return false;
            break;
        }
        default:
            return false;
    }
    *value = float(v);
    // Turns down "nan" and "inf", which strtod accepts, and numbers too big for a float, such as
    // 1e300. *value is already overwritten by then, which is why read_field sets a coordinate back
    // to 0.
    return std::isfinite(*value);
}

using Paths = std::array<std::vector<std::string>, OrvaneFieldCount>;

// Reads field f at path of the record at entry into values: FoundValue when the record
// holds it there. Without strict, a value of the wrong kind counts as not held (a record of
// the other layout) instead of an error.
Found read_field(const OrvaneMmdbInput &in, MMDB_entry_s *entry, int f,
                 const std::vector<std::string> &path, bool strict, OrvaneValues *values,
                 std::string *error) {
    MMDB_entry_data_s d;
    Found found = get(entry, path, &d, error);
    if (found != FoundValue) return found;
    bool ok;
    if (f == OrvaneFieldLatitude || f == OrvaneFieldLongitude) {
        ok = as_float(d, f == OrvaneFieldLatitude ? &values->latitude : &values->longitude);
    } else {
        ok = as_text(d, &values->texts[f]);
    }
    // A field named by --map is held to its path even without strict: a wrong kind there is an
    // error. The lenient case is, for example, a nested record read by the flat layout, whose city
    // path meets a map.
    if (!ok && !strict && !in.mapped[f]) {
        // Not held: "-", and 0 for a coordinate, as a gap answers.
        values->texts[f].assign(1, '-');
        if (f == OrvaneFieldLatitude) values->latitude = 0;
        if (f == OrvaneFieldLongitude) values->longitude = 0;
        return FoundNothing;
    }
    if (!ok) {
        *error = std::string(orvane_fields[f].name) + " (" + Orvane_mmdb_path_text(path) +
                 ") holds " + type_name(d.type) + ", which is no " +
                 (f == OrvaneFieldLatitude || f == OrvaneFieldLongitude ? "number" : "text");
        return FoundError;
    }
    // An empty text is a field the record lacks ("-"), as DB-IP's postal codes are.
    if (f != OrvaneFieldLatitude && f != OrvaneFieldLongitude && values->texts[f].empty()) {
        values->texts[f].assign(1, '-');
        return FoundEmpty;
    }
    if (values->texts[f].size() > kMaxText) {
        *error = std::string(orvane_fields[f].name) + " (" + Orvane_mmdb_path_text(path) +
                 ") is over 255 bytes";
        return FoundError;
    }
    return FoundValue;
}

// Reads the fields of paths (or, where a record holds nothing there, of fallbacks) from the
// record at entry into values; hits counts those that --map does not name, empty the fields
// it gives as empty texts.
bool decode(OrvaneMmdbInput *in, MMDB_entry_s *entry, const Paths &paths, const Paths *fallbacks,
            bool strict, OrvaneValues *values, int *hits, uint32_t *empty, std::string *error) {
    *values = Orvane_values_missing();
    *hits = 0;
    *empty = 0;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (paths[f].empty()) continue;
        Found found = read_field(*in, entry, f, paths[f], strict, values, error);
        // An empty first value also leads to the fallback. If that holds nothing, the first result
        // stays, so an empty isp without an organization remains FoundEmpty; if it holds a value,
        // the field counts as held and not as empty.
        if (found != FoundValue && found != FoundError && fallbacks != nullptr &&
            !(*fallbacks)[f].empty()) {
            Found second = read_field(*in, entry, f, (*fallbacks)[f], strict, values, error);
            if (second != FoundNothing) found = second;
        }
        if (found == FoundError) return false;
        // One bit per field, which limits OrvaneFieldCount to 32.
        if (found == FoundEmpty) *empty |= uint32_t(1) << f;
        if (found != FoundValue) continue;
        values->held |= uint32_t(1) << f;
        *hits += !in->mapped[f];
    }
    return true;
}

}  // namespace

bool Orvane_mmdb_value_of(OrvaneMmdbInput *in, MMDB_entry_s entry, uint32_t *id,
                          std::string *error) {
    // Checked before the map, because networks met one after the other can share a record.
    // last_offset and last_id change together, and only for a record that was read without error.
    if (entry.offset == in->last_offset) {
        *id = in->last_id;
        return true;
    }
    if (Orvane_offset_find(in->value_of_offset, entry.offset, id)) {
        in->last_id = *id;
        in->last_offset = entry.offset;
        return true;
    }
    MMDB_entry_data_s d;
    std::vector<std::string> none;
    // An empty path yields the record itself, so its type is known before a field is looked up.
    Found whole = get(&entry, none, &d, error);
    if (whole == FoundError) return false;
    if (whole == FoundNothing) {
        *error = "a network's record is empty";
        return false;
    }
    if (d.type != MMDB_DATA_TYPE_MAP) {
        *error = std::string("a record is ") + type_name(d.type) + ", not a map";
        return false;
    }
    // Without a preset, the layout of the record before is tried first (a file rarely
    // mixes them); a record that holds no field of it is read by the other one.
    OrvaneValues values;
    // The flat layout goes first only when it has read more records than the nested one; a tie
    // goes to nested. With a preset the index stays 0. Index 0 is read strictly and with
    // fallbacks, index 1 leniently and without.
    int hits, layout = in->preset == nullptr && in->records[1] > in->records[0] ? 1 : 0;
    uint32_t empty;
    if (!decode(in, &entry, in->paths[layout], layout == 0 ? &in->fallbacks : nullptr, layout == 0,
                &values, &hits, &empty, error)) {
        return false;
    }
    // hits leaves out mapped fields, so a record that holds nothing but those is still tried in
    // the other layout. When that finds nothing either, the first reading stands and still gets an
    // id.
    if (in->preset == nullptr && hits == 0) {
        OrvaneValues other;
        int other_hits;
        uint32_t other_empty;
        std::string why;
        if (decode(in, &entry, in->paths[1 - layout], layout == 1 ? &in->fallbacks : nullptr,
                   layout == 1, &other, &other_hits, &other_empty, &why) &&
            other_hits > 0) {
            values = std::move(other);
            empty = other_empty;
            layout = 1 - layout;
        } else if (layout == 1 && !why.empty()) {
            *error = why;
            return false;
        }
    }
    ++in->records[layout];
    OrvaneMmdbShared *shared = in->shared;
    // The long country name from the code, when the record has none of its own.
    const std::string &code = values.texts[OrvaneFieldCountryShort];
    // A record with the code "DE" and no country name takes the name the countries table has for
    // DE, and the field then counts as held. A code the table lacks leaves "-".
    if (values.texts[OrvaneFieldCountryLong] == "-" && code != "-") {
        const std::string *name = Orvane_country_name(*shared->countries, code);
        if (name != nullptr) {
            values.texts[OrvaneFieldCountryLong] = *name;
            values.held |= uint32_t(1) << OrvaneFieldCountryLong;
        }
    }
    if (code.size() > 2) {
        *error = "country_short (" +
                 Orvane_mmdb_path_text(in->paths[layout][OrvaneFieldCountryShort]) + ") \"" +
                 code.substr(0, 40) + "\" is over 2 bytes";
        return false;
    }
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        // A field with a value is marked both for this input and in the shared state; an empty
        // text marks only named, so the field is known to occur in the data.
        if (values.held >> f & 1) in->held[f] = shared->held[f] = true;
        if (empty >> f & 1) shared->named[f] = true;
    }
    *id = Orvane_value_id(&shared->values, values);
    // Stored only after the last check, so a record that failed is not answered from the map
    // later.
    Orvane_offset_put(&in->value_of_offset, entry.offset, *id);
    in->last_offset = entry.offset;
    in->last_id = *id;
    return true;
}
