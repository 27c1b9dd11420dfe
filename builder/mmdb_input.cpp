/*
 * Turns MMDB search trees into ordered streams of address ranges with value ids. Opening a file
 * settles its address width and the path of each field. Each walk then gets new cursors: one for a
 * 32-bit tree, two for a 128-bit one, where IPv4 is read from ::/96 and IPv6 from the root with
 * certain prefixes skipped. A cursor keeps a stack of tree records and takes the left branch
 * first, so addresses ascend. At a data record its offset is turned into an id; the record is
 * decoded once, and the offset map that remembers it outlasts the walk.
 */
#include "builder/mmdb_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// The metadata section starts after this marker, which the format puts within the last
// 128 KiB of the file.
const char kMarker[] = "\xAB\xCD\xEFMaxMind.com";
// Without the terminating zero, which the file does not have.
constexpr size_t kMarkerSize = sizeof kMarker - 1;
constexpr off_t kMetadataWindow = 128 * 1024;
constexpr size_t kMaxText = 255;

// The built-in layouts: where each field is in a nested and in a flat record.
struct BuiltIn {
    OrvaneField field;
    const char *nested, *flat;
};
// A number in a path is an index into an array, so subdivisions.0 is the first subdivision.
// nullptr stands for a field the layout has no path for.
const BuiltIn kBuiltIn[] = {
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
// Layout 0 is the nested one and 1 the flat one, also as the index of an input's paths and
// records.
const char *built_in_path(const BuiltIn &b, int layout) {
    return layout == 0 ? b.nested : b.flat;
}

std::vector<std::string> split_path(const std::string &dotted) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = dotted.find('.', start);
        // At the last part dot is npos, and the length npos - start is then more than what is
        // left, so substr stops at the end. "a.b" gives two parts; an empty string gives one empty
        // part.
        parts.push_back(dotted.substr(start, dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

std::string join_path(const std::vector<std::string> &parts) {
    std::string s;
    for (const std::string &p : parts) s += (s.empty() ? "" : ".") + p;
    return s;
}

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

// A path that is absent is an ordinary result; only FoundError carries a message and stops the
// reading.
enum Found { FoundValue, FoundNothing, FoundError };

// The entry at parts below record; FoundNothing when the record has no such path.
Found get(MMDB_entry_s *record, const std::vector<std::string> &parts, MMDB_entry_data_s *data,
          std::string *error) {
    // The library wants the path as a list of C strings ended by nullptr, so 16 places hold at
    // most 15 parts. The pointers borrow from parts and are used only during the call.
    const char *path[16];
    if (parts.size() >= 16) {
        *error = "path " + join_path(parts) + " is too long";
        return FoundError;
    }
    for (size_t i = 0; i < parts.size(); ++i) path[i] = parts[i].c_str();
    path[parts.size()] = nullptr;
    int status = MMDB_aget_value(record, data, path);
    // This status says that the record is built differently from the path, as when it lacks a key.
    // Other failures are reported as damage.
    if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return FoundNothing;
    if (status != MMDB_SUCCESS) {
        *error = std::string("damaged data: ") + MMDB_strerror(status);
        return FoundError;
    }
    return data->has_data ? FoundValue : FoundNothing;
}

// Writes the shortest digits that read back as the same value, and does so in the value's own
// type: the float 0.1 gives "0.1", while widened to double it would give a long tail of digits.
template <typename T>
std::string number_text(T value) {
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

// A value as the text of a text field; false for maps, arrays and bytes.
bool as_text(const MMDB_entry_data_s &d, std::string *text) {
    switch (d.type) {
        case MMDB_DATA_TYPE_UTF8_STRING:
            // Strings in the file have no terminating zero, so the length must come from
            // data_size.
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
        default:
            return false;
    }
}

// Numbers of the listed kinds are converted, and so is a string that is a number. Booleans and
// 64-bit or wider integers count as no number.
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
            // The whole string must be used up: "48.2" passes, "48.2N" and an empty string do not.
            if (s.empty() || end != s.c_str() + s.size()) return false;
            break;
        }
        default:
            return false;
    }
    *value = float(v);
    // Tested after narrowing, since a double such as 1e300 becomes infinite as a float; strtod
    // also accepts "inf" and "nan".
    return std::isfinite(*value);
}

// Reads the fields of paths from the record at entry into values. Without strict, a value of
// the wrong kind counts as not held (a record of the other layout) instead of an error.
bool decode(OrvaneMmdbInput *in, MMDB_entry_s *entry,
            const std::array<std::vector<std::string>, OrvaneFieldCount> &paths, bool strict,
            OrvaneValues *values, int *hits, std::string *error) {
    *values = Orvane_values_missing();
    *hits = 0;
    MMDB_entry_data_s d;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        // No path means that this layout does not give the field, which stays missing.
        if (paths[f].empty()) continue;
        Found found = get(entry, paths[f], &d, error);
        if (found == FoundError) return false;
        if (found == FoundNothing) continue;
        bool ok;
        if (f == OrvaneFieldLatitude || f == OrvaneFieldLongitude) {
            ok = as_float(d, f == OrvaneFieldLatitude ? &values->latitude : &values->longitude);
        } else {
            ok = as_text(d, &values->texts[f]);
        }
        // Only built-in paths are excused here. A field named by --map must have the right kind in
        // either layout.
        if (!ok && !strict && !in->mapped[f]) {
            values->texts[f].assign(1, '-');
            continue;
        }
        if (!ok) {
            *error = std::string(orvane_fields[f].name) + " (" + join_path(paths[f]) + ") holds " +
                     type_name(d.type) + ", which is no " +
                     (f == OrvaneFieldLatitude || f == OrvaneFieldLongitude ? "number" : "text");
            return false;
        }
        // Counted in bytes, and exactly 255 still pass. Coordinates always pass, as their text
        // stays "-".
        if (values->texts[f].size() > kMaxText) {
            *error = std::string(orvane_fields[f].name) + " (" + join_path(paths[f]) +
                     ") is over 255 bytes";
            return false;
        }
        // The held bit is set for every field read, but hits leaves out the mapped ones: their
        // path is the same in both layouts, so finding them says nothing about which layout the
        // record has.
        values->held |= uint32_t(1) << f;
        *hits += !in->mapped[f];
    }
    return true;
}

// The value id of the record at entry, decoding it the first time it is met.
bool value_of(OrvaneMmdbInput *in, MMDB_entry_s entry, uint32_t *id, std::string *error) {
    // A run of networks that share one record is answered here, without a look into the map.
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
    // An empty path yields the record itself, so that its type can be checked before any field is
    // looked for.
    std::vector<std::string> none;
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
    // The layout that more records so far were counted under goes first, and nested wins a tie.
    // With counts 3 and 5 flat is tried first, with 5 and 5 nested.
    int hits, layout = in->preset == nullptr && in->records[1] > in->records[0] ? 1 : 0;
    // Only the nested layout is read strictly. Under the flat paths "city" may well be a map,
    // because the record is a nested one; that has to lead to the second try below and not to an
    // error.
    if (!decode(in, &entry, in->paths[layout], layout == 0, &values, &hits, error)) return false;
    if (in->preset == nullptr && hits == 0) {
        OrvaneValues other;
        int other_hits;
        // The second try has a message of its own, since its failure does not always matter. It is
        // passed on only when the second layout was the nested one; otherwise the first reading
        // stands.
        std::string why;
        if (decode(in, &entry, in->paths[1 - layout], layout == 1, &other, &other_hits, &why) &&
            other_hits > 0) {
            values = std::move(other);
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
    // Runs after the layout is settled, so the code is that of the reading which was kept. A code
    // the country table does not know leaves the long name missing.
    if (values.texts[OrvaneFieldCountryLong] == "-" && code != "-") {
        const std::string *name = Orvane_country_name(*shared->countries, code);
        if (name != nullptr) {
            values.texts[OrvaneFieldCountryLong] = *name;
            values.held |= uint32_t(1) << OrvaneFieldCountryLong;
        }
    }
    // An absent code is "-", a single byte, and passes. The message quotes at most 40 bytes of a
    // longer one.
    if (code.size() > 2) {
        *error = "country_short (" + join_path(in->paths[layout][OrvaneFieldCountryShort]) +
                 ") \"" + code.substr(0, 40) + "\" is over 2 bytes";
        return false;
    }
    // Reached only by an accepted record. The input's own flags show whether it gives anything at
    // all; the shared ones decide the type and whether a --map path was found.
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (values.held >> f & 1) in->held[f] = shared->held[f] = true;
    }
    *id = Orvane_value_id(&shared->values, values);
    // Offsets mean something only within one file, so the map belongs to the input. The ids come
    // from the shared table, so equal records of two files have the same id.
    Orvane_offset_put(&in->value_of_offset, entry.offset, *id);
    in->last_offset = entry.offset;
    in->last_id = *id;
    return true;
}

// The paths each field is read from: the preset's or the built-in layouts, --map on top.
void choose_paths(OrvaneMmdbInput *in) {
    const OrvaneFieldMap &map = *in->shared->map;
    for (int l = 0; l < 2; ++l) {
        // Runs only with a preset and only for layout 0. Layout 1 gets no built-in paths then, and
        // value_of does not try it.
        for (int f = 0; f < OrvaneFieldCount && in->preset != nullptr && l == 0; ++f) {
            if (in->preset->paths[f] != nullptr) in->paths[0][f] = split_path(in->preset->paths[f]);
        }
        for (const BuiltIn &b : kBuiltIn) {
            if (in->preset == nullptr && built_in_path(b, l) != nullptr)
                in->paths[l][b.field] = split_path(built_in_path(b, l));
        }
        // Comes last so that --map replaces a preset or built-in path, and in both layouts, since
        // a record may be read by either.
        for (int f = 0; f < OrvaneFieldCount; ++f) {
            in->mapped[f] = map.set[f];
            if (map.set[f]) in->paths[l][f] = split_path(map.source[f]);
        }
    }
}

// One line on what a preset reads and leaves out.
void preset_notice(const OrvaneMmdbInput &in) {
    // Built from the paths in force, so a --map choice shows up in the line as well.
    std::string mapping;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (in.paths[0][f].empty()) continue;
        mapping += (mapping.empty() ? "" : ", ") + std::string(orvane_fields[f].name) + "=" +
                   join_path(in.paths[0][f]);
    }
    std::fprintf(stderr, "orvane-build: %s: %s, read as %s: %s; left out: %s\n", in.path.c_str(),
                 in.database_type.c_str(), in.preset->name, mapping.c_str(), in.preset->left_out);
}

}  // namespace

namespace {

using Cursor = OrvaneMmdbCursor;

// Every node a cursor visits is read through here. After true both records of the node are a node,
// data or empty, and callers need not test for invalid ones.
bool read_node(Cursor *c, uint64_t record, MMDB_search_node_s *node, std::string *error) {
    // A healthy tree reaches each node of a part once; a damaged one may loop.
    if (++c->nodes_read > c->node_limit) {
        *error = "damaged search tree: it reaches nodes more than once";
        return false;
    }
    int status = MMDB_read_node(&c->input->mmdb, uint32_t(record), node);
    if (status != MMDB_SUCCESS) {
        *error = std::string("damaged search tree: ") + MMDB_strerror(status);
        return false;
    }
    if (node->left_record_type == MMDB_RECORD_TYPE_INVALID ||
        node->right_record_type == MMDB_RECORD_TYPE_INVALID) {
        *error = "damaged search tree: a record points outside the file";
        return false;
    }
    return true;
}

// The mask of the bit that picks the branch at depth, counted from the top: in a 32-bit tree depth
// 0 gives 1 << 31 and depth 31 gives 1. depth must be below tree_bits.
OrvaneU128 bit_at(int tree_bits, int depth) {
    return OrvaneU128(1) << (tree_bits - 1 - depth);
}

// Follows the path of prefix down to depth; the record found there (a leaf above depth
// stands for the whole prefix).
bool descend(Cursor *c, OrvaneU128 prefix, int depth, Cursor::Frame *found, std::string *error) {
    *found = {0, MMDB_RECORD_TYPE_SEARCH_NODE, depth, prefix, 0};
    int bits = c->input->tree_bits;
    // Stops early at a data or empty record, but found keeps the depth asked for. A data record
    // met at depth 64 on the way to 96 is thus returned as if it were the record of the /96.
    for (int d = 0; d < depth && found->type == MMDB_RECORD_TYPE_SEARCH_NODE; ++d) {
        MMDB_search_node_s node;
        if (!read_node(c, found->record, &node, error)) return false;
        bool right = (prefix & bit_at(bits, d)) != 0;
        found->record = right ? node.right_record : node.left_record;
        found->type = right ? node.right_record_type : node.left_record_type;
        found->data_offset = right ? node.right_record_entry.offset : node.left_record_entry.offset;
    }
    return true;
}

// 1 when the subtree holds a data record, 0 when not, -1 on damage.
int subtree_has_data(Cursor *c, uint64_t record, uint8_t type, int depth, std::string *error) {
    // An explicit stack takes the place of recursion. Nodes wait in it with their depth, and empty
    // records are never pushed.
    std::vector<std::pair<uint64_t, int>> stack;
    if (type == MMDB_RECORD_TYPE_DATA) return 1;
    if (type == MMDB_RECORD_TYPE_SEARCH_NODE) stack.push_back({record, depth});
    while (!stack.empty()) {
        auto [r, d] = stack.back();
        stack.pop_back();
        // A node this deep would need one more address bit to choose a branch. Without the test a
        // loop in the tree would go on until the node limit.
        if (d >= c->input->tree_bits) {
            *error = "damaged search tree: deeper than an address";
            return -1;
        }
        MMDB_search_node_s node;
        if (!read_node(c, r, &node, error)) return -1;
        if (node.left_record_type == MMDB_RECORD_TYPE_DATA ||
            node.right_record_type == MMDB_RECORD_TYPE_DATA) {
            return 1;
        }
        if (node.left_record_type == MMDB_RECORD_TYPE_SEARCH_NODE)
            stack.push_back({node.left_record, d + 1});
        if (node.right_record_type == MMDB_RECORD_TYPE_SEARCH_NODE)
            stack.push_back({node.right_record, d + 1});
    }
    return 0;
}

// The skipped prefix that frame is, or -1; covers: a skipped prefix lies inside frame.
int skip_at(const Cursor *c, const Cursor::Frame &f, bool *covers) {
    int bits = c->input->tree_bits;
    *covers = false;
    // Every skipped prefix starts with 0000, 2001 or 2002: most frames are ruled out here.
    if (c->skips.empty()) return -1;
    // This quick test and the skip list in Orvane_mmdb_sources belong together: a skipped prefix
    // that begins with other 16 bits must be added here, or it is missed in frames 16 or more bits
    // deep.
    unsigned top = unsigned(f.prefix >> 112);
    if (f.depth >= 16 && top != 0 && top != 0x2001 && top != 0x2002) return -1;
    for (size_t i = 0; i < c->skips.size(); ++i) {
        const Cursor::Skip &s = c->skips[i];
        // A shorter skipped prefix cannot matter any more: its frame was dropped on the way down,
        // with everything below it.
        if (s.depth < f.depth) continue;
        // Depth 0 is a case of its own because shifting 128 bits by 128 is undefined. At depth 16
        // the mask keeps the top 16 bits, so 2001::/32 is found to lie inside the frame 2001::/16.
        OrvaneU128 mask = f.depth == 0 ? 0 : ~OrvaneU128(0) << (bits - f.depth);
        if ((s.prefix & mask) != f.prefix) continue;
        if (s.depth == f.depth) return int(i);
        *covers = true;
    }
    return -1;
}

// Tells of data that skipping the prefix leaves out, at most once for all inputs. The result is
// false only when the tree is damaged.
bool skip_notice(Cursor *c, const Cursor::Frame &f, const Cursor::Skip &s, std::string *error) {
    OrvaneMmdbShared *shared = c->input->shared;
    if (!s.notice || shared->notice_given) return true;
    // The prefix is merely another way into the IPv4 subtree, so nothing is lost by skipping it.
    if (f.type == MMDB_RECORD_TYPE_SEARCH_NODE && f.record == c->ipv4_root) return true;
    int has_data = subtree_has_data(c, f.record, f.type, f.depth, error);
    // 0 means that there is nothing to tell and the walk goes on; -1 comes with the message
    // already set.
    if (has_data <= 0) return has_data == 0;
    shared->notice_given = true;
    std::fprintf(stderr,
                 "orvane-build: %s: the 6to4 (2002::/16) or Teredo (2001::/32) part holds data "
                 "of its own; it is left out, as lookups of those addresses are answered from "
                 "the IPv4 table\n",
                 c->input->path.c_str());
    return true;
}

// The walk's next data record, as a frame; OrvaneSourceEnd after the last.
OrvaneSourceStatus next_data(Cursor *c, Cursor::Frame *data, std::string *error) {
    int bits = c->input->tree_bits;
    while (!c->stack.empty()) {
        Cursor::Frame f = c->stack.back();
        c->stack.pop_back();
        if (f.type == MMDB_RECORD_TYPE_EMPTY) continue;
        bool covers;
        int skip = skip_at(c, f, &covers);
        // Tested before the record is expanded, so a skipped subtree is not walked and its
        // networks are not counted.
        if (skip >= 0) {
            if (!skip_notice(c, f, c->skips[size_t(skip)], error)) return OrvaneSourceError;
            continue;
        }
        // A data record around a skipped prefix is halved like a node until that prefix is a frame
        // of its own. One for 2002::/15 becomes 2002::/16, which is skipped, and 2003::/16, which
        // is returned with the same data.
        if (f.type == MMDB_RECORD_TYPE_SEARCH_NODE || covers) {
            if (f.depth >= bits) {
                *error = "damaged search tree: deeper than an address";
                return OrvaneSourceError;
            }
            // Both halves start as copies, which is how a split data record keeps its type and
            // offset; a real node replaces them with its two records.
            Cursor::Frame left = f, right = f;
            if (f.type == MMDB_RECORD_TYPE_SEARCH_NODE) {
                MMDB_search_node_s node;
                if (!read_node(c, f.record, &node, error)) return OrvaneSourceError;
                left = {node.left_record, node.left_record_type, 0, 0,
                        node.left_record_entry.offset};
                right = {node.right_record, node.right_record_type, 0, 0,
                         node.right_record_entry.offset};
            }
            left.depth = right.depth = f.depth + 1;
            left.prefix = f.prefix;
            right.prefix = f.prefix | bit_at(bits, f.depth);
            // The right half goes in first so that the left one comes out first. Ascending order
            // of the ranges depends on this.
            c->stack.push_back(right);
            c->stack.push_back(left);
            continue;
        }
        *data = f;
        return OrvaneSourceNext;
    }
    return OrvaneSourceEnd;
}

// The first and last address of a data record's network, in tree bits.
void network_of(const Cursor *c, const Cursor::Frame &f, OrvaneU128 *from, OrvaneU128 *to) {
    int host_bits = c->input->tree_bits - f.depth;
    // The first case is a record for the whole 128-bit tree, where the shift would be undefined.
    // At depth 24 of 32 there are 8 host bits, so host is 255 and the network runs from .0 to
    // .255.
    OrvaneU128 host = host_bits == 128 ? ~OrvaneU128(0) : (OrvaneU128(1) << host_bits) - 1;
    *from = f.prefix;
    *to = f.prefix | host;
}

// The next function of a source; state is the cursor that Orvane_mmdb_sources stored with it.
OrvaneSourceStatus cursor_next(void *state, OrvaneSourceRange *range, std::string *error) {
    Cursor *c = static_cast<Cursor *>(state);
    Cursor::Frame f;
    OrvaneSourceStatus status = next_data(c, &f, error);
    if (status != OrvaneSourceNext) return status;
    // A data record: one network.
    int bits = c->input->tree_bits;
    MMDB_entry_s entry{&c->input->mmdb, f.data_offset};
    network_of(c, f, &range->from, &range->to);
    // Counted from the root of the family's part: in a 128-bit tree IPv4 starts at depth 96, so
    // depth 120 is a /24.
    range->prefix = f.depth - c->base_depth;
    if (c->family == 4 && bits == 128) {
        range->from &= 0xFFFFFFFFu;
        range->to &= 0xFFFFFFFFu;
    }
    ++c->input->networks[c->family == 4 ? 0 : 1];
    if (!value_of(c->input, entry, &range->value, error)) {
        *error = Orvane_range_text(c->family, *range) + ": " + *error;
        return OrvaneSourceError;
    }
    const std::vector<uint32_t> &remap = c->input->shared->remap;
    // remap is empty in the first walk, and stays so when the type drops none of the fields; ids
    // are then passed on as they are.
    if (!remap.empty()) {
        if (range->value >= remap.size()) {
            *error = "the data changed between the two walks";
            return OrvaneSourceError;
        }
        range->value = remap[range->value];
    }
    return OrvaneSourceNext;
}

// Runs of neighbouring networks with the same data record, one at a time.
struct DataRun {
    Cursor cursor;
    // False after next_run means that no run is left.
    bool live = false;
    OrvaneU128 from = 0, to = 0;
    uint32_t offset = 0;
    // The network that ended the last run. It is already off the cursor's stack, so it is kept for
    // the next call to begin with.
    Cursor::Frame ahead{};
    bool have_ahead = false;
};

// Returns false only on damage; the end is true with live unset.
bool next_run(DataRun *run, std::string *error) {
    run->live = false;
    for (;;) {
        Cursor::Frame f;
        if (run->have_ahead) {
            f = run->ahead;
            run->have_ahead = false;
        } else {
            OrvaneSourceStatus status = next_data(&run->cursor, &f, error);
            if (status == OrvaneSourceError) return false;
            if (status == OrvaneSourceEnd) return true;
        }
        OrvaneU128 from, to;
        network_of(&run->cursor, f, &from, &to);
        // A run goes on while the offset is the same and no address is left out. Two /25 networks
        // with one record make the same run as a single /24, so trees that divide the space
        // differently still compare equal.
        if (run->live && (f.data_offset != run->offset || from != run->to + 1)) {
            run->ahead = f;
            run->have_ahead = true;
            return true;
        }
        if (!run->live) run->from = from, run->offset = f.data_offset;
        run->to = to;
        run->live = true;
    }
}

// Whether the subtrees at a and b, both at depth 96, hold the same data records for the
// same IPv4 addresses.
bool same_subtrees(OrvaneMmdbInput *in, const Cursor::Frame &a, const Cursor::Frame &b,
                   uint64_t node_limit, bool *same, std::string *error) {
    DataRun runs[2];
    const Cursor::Frame *roots[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        // The cursors get no skip list, so both subtrees are read whole.
        runs[i].cursor.input = in;
        runs[i].cursor.node_limit = node_limit;
        runs[i].cursor.stack.push_back(*roots[i]);
    }
    // One side lies under :: and the other under ::ffff:0:0, so only the low 32 bits can agree.
    const OrvaneU128 ipv4_bits = 0xFFFFFFFFu;
    for (;;) {
        if (!next_run(&runs[0], error) || !next_run(&runs[1], error)) return false;
        // One side has run out of data before the other.
        if (runs[0].live != runs[1].live) break;
        if (!runs[0].live) {
            *same = true;
            return true;
        }
        if ((runs[0].from & ipv4_bits) != (runs[1].from & ipv4_bits) ||
            (runs[0].to & ipv4_bits) != (runs[1].to & ipv4_bits) ||
            runs[0].offset != runs[1].offset) {
            break;
        }
    }
    *same = false;
    return true;
}

}  // namespace

namespace {

// The & works as a remainder only because the number of slots is a power of two: 1024 at first,
// then doubled. There must be slots already.
size_t slot_of(const OrvaneOffsetMap &map, uint32_t offset) {
    return size_t((uint64_t(offset) * 0x9E3779B97F4A7C15u) >> 20) & (map.slots.size() - 1);
}

}  // namespace

bool Orvane_offset_find(const OrvaneOffsetMap &map, uint32_t offset, uint32_t *id) {
    if (map.slots.empty()) return false;
    // A slot holds the offset plus one in its upper half and the id in its lower half, which
    // leaves 0 to mean empty even for offset 0 with id 0. Offset 41 with id 7 is stored as 42 <<
    // 32 | 7.
    uint64_t key = uint64_t(offset) + 1;
    // Goes on from slot to slot, around the end if need be. It stops because at least half of the
    // slots are empty.
    for (size_t i = slot_of(map, offset);; i = (i + 1) & (map.slots.size() - 1)) {
        uint64_t slot = map.slots[i];
        if (slot == 0) return false;
        if (slot >> 32 == key) {
            *id = uint32_t(slot);
            return true;
        }
    }
}

void Orvane_offset_put(OrvaneOffsetMap *map, uint32_t offset, uint32_t id) {
    // 1024 slots take 512 entries, and the 513th doubles them. Entries have to be put in anew, as
    // their places depend on the size; the doubled table has room for them, so the inner calls do
    // not grow it again.
    if (2 * (map->used + 1) > map->slots.size()) {  // at most half full
        OrvaneOffsetMap bigger;
        bigger.slots.assign(map->slots.empty() ? 1024 : 2 * map->slots.size(), 0);
        for (uint64_t slot : map->slots) {
            if (slot != 0) Orvane_offset_put(&bigger, uint32_t((slot >> 32) - 1), uint32_t(slot));
        }
        *map = std::move(bigger);
    }
    uint64_t key = uint64_t(offset) + 1;
    size_t i = slot_of(*map, offset);
    while (map->slots[i] != 0 && map->slots[i] >> 32 != key) i = (i + 1) & (map->slots.size() - 1);
    // An offset that is already there gets the new id and is not counted twice.
    if (map->slots[i] == 0) ++map->used;
    map->slots[i] = key << 32 | id;
}

namespace {

// "-" is standard input, which is looked at without moving its offset (pread): a file
// behind it is read again from its start afterwards.
int open_input(const char *path) {
    // A duplicate, so that the close in the callers leaves standard input itself open.
    if (std::strcmp(path, "-") == 0) return fcntl(0, F_DUPFD_CLOEXEC, 0);
    return open(path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool Orvane_is_mmdb(const char *path) {
    int fd = open_input(path);
    if (fd < 0) return false;
    struct stat s;
    bool found = false;
    // A pipe has no size to go by and counts as no MMDB file, as does a file shorter than the
    // marker.
    if (fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_size >= off_t(kMarkerSize)) {
        // A file of 200 KiB is read from 72 KiB on, a file of up to 128 KiB as a whole.
        off_t start = s.st_size > kMetadataWindow ? s.st_size - kMetadataWindow : 0;
        std::vector<char> tail(size_t(s.st_size - start));
        if (pread(fd, tail.data(), tail.size(), start) == ssize_t(tail.size())) {
            found =
                std::search(tail.begin(), tail.end(), kMarker, kMarker + kMarkerSize) != tail.end();
        }
    }
    close(fd);
    return found;
}

// A zero byte in the first 64 KiB makes a file binary. An empty file, one that cannot be opened,
// and a pipe, on which pread fails, all give false.
bool Orvane_is_binary(const char *path) {
    int fd = open_input(path);
    if (fd < 0) return false;
    char block[65536];
    ssize_t n = pread(fd, block, sizeof block, 0);
    close(fd);
    return n > 0 && std::memchr(block, 0, size_t(n)) != nullptr;
}

// shared must have its map set, as the paths are chosen here. When this fails after MMDB_open has
// succeeded, the file is still open and is left to Orvane_mmdb_close.
bool Orvane_mmdb_open(OrvaneMmdbInput *input, const char *path, OrvaneMmdbShared *shared,
                      std::string *error) {
    bool standard_input = std::strcmp(path, "-") == 0;
    input->path = standard_input ? "stdin" : path;
    input->shared = shared;
    // Only a file on standard input is taken for MMDB (Orvane_is_mmdb): opened again by name.
    int status = MMDB_open(standard_input ? "/dev/stdin" : path, MMDB_MODE_MMAP, &input->mmdb);
    if (status != MMDB_SUCCESS) {
        *error = std::string("cannot read it as an MMDB file: ") + MMDB_strerror(status);
        if (status == MMDB_IO_ERROR) *error += std::string(": ") + std::strerror(errno);
        return false;
    }
    input->opened = true;
    uint16_t version = input->mmdb.metadata.ip_version;
    if (version != 4 && version != 6) {
        *error = "unknown ip_version " + std::to_string(version) + " in the metadata";
        return false;
    }
    input->tree_bits = version == 4 ? 32 : 128;
    const char *type = input->mmdb.metadata.database_type;
    input->database_type = type != nullptr ? type : "";
    input->preset = Orvane_mmdb_preset(input->database_type);
    choose_paths(input);
    if (input->preset != nullptr && !shared->quiet) preset_notice(*input);
    return true;
}

// Ends the use of the sources handed out before, since they and their cursors are destroyed. A
// second call closes nothing.
void Orvane_mmdb_close(OrvaneMmdbInput *input) {
    if (input->opened) MMDB_close(&input->mmdb);
    input->opened = false;
    input->cursors.clear();
    input->sources.clear();
}

// Begins a new walk: the sources of the walk before are destroyed and the networks are counted
// from zero. The offset map and the fields held are kept.
bool Orvane_mmdb_sources(OrvaneMmdbInput *in, std::vector<OrvaneRangeSource *> *sources,
                         std::string *error) {
    in->cursors.clear();
    in->sources.clear();
    in->networks[0] = in->networks[1] = 0;
    // For 1000 nodes the limit is 5024 reads, and each cursor has its own count. A cursor that
    // goes past it is taken to be in a loop.
    uint64_t limit = 4 * uint64_t(in->mmdb.metadata.node_count) + 1024;
    // The source and its cursor point to each other, and the caller gets the source's address. All
    // of these stay valid as the vectors grow, because the objects are held by unique_ptr.
    auto add = [&](int family, const Cursor::Frame &root, const char *part) {
        auto c = std::make_unique<Cursor>();
        c->input = in;
        c->family = family;
        c->base_depth = root.depth;
        c->node_limit = limit;
        c->stack.push_back(root);
        auto s = std::make_unique<OrvaneRangeSource>();
        s->name = in->path + part;
        s->family = family;
        s->state = c.get();
        s->next = cursor_next;
        c->source = s.get();
        sources->push_back(s.get());
        in->cursors.push_back(std::move(c));
        in->sources.push_back(std::move(s));
        return in->cursors.back().get();
    };
    if (in->tree_bits == 32) {
        add(4, {0, MMDB_RECORD_TYPE_SEARCH_NODE, 0, 0, 0}, "");
        return true;
    }
    Cursor probe;
    probe.input = in;
    probe.node_limit = limit;
    const OrvaneU128 mapped = OrvaneU128(0xFFFF) << 32;
    Cursor::Frame v4, m4;
    // If one data record covers all of ::/96, v4 is that record at depth 96, and the IPv4 source
    // returns it as a single /0.
    if (!descend(&probe, 0, 96, &v4, error) || !descend(&probe, mapped, 96, &m4, error)) {
        return false;
    }
    add(4, v4, " (::/96)");
    // Writers alias ::ffff:0:0/96 to the IPv4 subtree. A subtree of its own is left out:
    // IPv4 addresses are looked up in ::/96, and ::ffff:a.b.c.d as a.b.c.d. Said when it
    // holds other data than ::/96.
    if (!in->mapped_compared && m4.type != MMDB_RECORD_TYPE_EMPTY &&
        !(m4.record == v4.record && m4.type == v4.type)) {
        bool same;
        if (!same_subtrees(in, v4, m4, limit, &same, error)) {
            *error = "::ffff:0:0/96: " + *error;
            return false;
        }
        if (!same) {
            std::fprintf(stderr,
                         "orvane-build: %s: ::ffff:0:0/96 holds other data than ::/96; it is "
                         "left out, as IPv4 addresses are looked up in ::/96\n",
                         in->path.c_str());
        }
    }
    // Set whether or not a comparison was needed, so that the second walk neither repeats it nor
    // prints the notice again.
    in->mapped_compared = true;
    Cursor *v6 = add(6, {0, MMDB_RECORD_TYPE_SEARCH_NODE, 0, 0, 0}, "");
    // UINT64_MAX equals no node number, so without an IPv4 subtree no skipped prefix passes for an
    // alias of it.
    v6->ipv4_root = v4.type == MMDB_RECORD_TYPE_SEARCH_NODE ? v4.record : UINT64_MAX;
    // The first two give no notice: ::/96 has a source of its own, and ::ffff:0:0/96 has been
    // compared above.
    v6->skips = {{0, 96, false},
                 {mapped, 96, false},
                 {OrvaneU128(0x2002) << 112, 16, true},
                 {OrvaneU128(0x20010000) << 96, 32, true}};
    return true;
}

// Means something only after a full walk of every input, since held fills up as records are
// decoded. The first field that fails is the one named.
bool Orvane_mmdb_check_map(const OrvaneMmdbShared &shared, std::string *error) {
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (shared.map->set[f] && !shared.held[f]) {
            *error = std::string("--map ") + orvane_fields[f].name + "=" + shared.map->source[f] +
                     ": no record holds " + shared.map->source[f];
            return false;
        }
    }
    return true;
}
