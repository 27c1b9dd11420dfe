// Filling a view: the lookup that copies nothing. In MemoryCache every text points into the
// image; in FileIo each text is read into its own block of the view.
#include "engine/view.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/address.h"
#include "engine/format.h"
#include "engine/row_range.h"
#include "engine/search.h"

namespace {

char *block_of(OrvaneView *view, int field) {
    return view->storage + size_t(field) * ORVANE_TEXT_BLOCK;
}

// The number a decimal text spells, as atof reads it (the text is not terminated in place).
// Plain decimals ("-12", "305.5") of at most 15 digits are exact as an integer and a power of
// ten below 10^23 in a double, so their quotient is the correctly rounded double that strtod
// gives (and its float the same as atof's): no call. Every other text goes to atof.
bool plain_decimal(OrvaneText text, float *value) {
    static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char *p = text.data, *end = p + text.length;
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    uint64_t digits = 0;
    int count = 0, decimals = -1;
    for (; p < end; ++p) {
        if (*p == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        unsigned d = unsigned(*p) - '0';
        if (d > 9 || ++count > 15) return false;
        digits = digits * 10 + d;
        if (decimals >= 0) ++decimals;
    }
    if (count == 0) return false;
    double v = double(digits) / powers[decimals > 0 ? decimals : 0];
    *value = float(negative ? -v : v);
    return true;
}

// Out of line: only a few types spell numbers as text, and the buffer for atof would widen
// every lookup's frame.
__attribute__((noinline)) float decimal_value(OrvaneText text) {
    float value;
    if (plain_decimal(text, &value)) return value;
    char number[ORVANE_TEXT_BLOCK];
    std::memcpy(number, text.data, text.length);
    number[text.length] = '\0';
    return float(std::atof(number));
}

}  // namespace

namespace {

// Where field f stands in a view, in bytes: its text, or its number.
size_t view_offset(int f) {
    OrvaneView v;
    const OrvaneFieldInfo &field = orvane_fields[f];
    const void *member = field.view_text != nullptr
                             ? static_cast<const void *>(&(v.*field.view_text))
                             : static_cast<const void *>(&(v.*field.view_number));
    return size_t(static_cast<const char *>(member) - reinterpret_cast<const char *>(&v));
}

// A field's column (its byte after the range start) and its place in a view, side by side so
// that one load brings both.
struct FieldPlace {
    uint16_t row, view;
};

// The fields a type holds, by kind (FieldMasks), each with its place, and the least row width
// that holds all of them; built once, on the first lookup.
struct TypeFields {
    FieldMask texts;     // read as a text: the texts, and the numbers spelled as text
    FieldMask floats;    // stored as a binary32 in the column
    FieldMask decimals;  // among texts: a number spelled as text
    uint32_t width;
    FieldPlace at[OrvaneFieldCount];
};

const TypeFields &fields_of(unsigned db_type) {
    static const auto table = [] {
        std::array<TypeFields, ORVANE_TYPE_COUNT + 1> t{};  // the last: types above the layout
        for (unsigned type = 0; type < unsigned(ORVANE_TYPE_COUNT); ++type) {
            for (int f = 0; f < OrvaneFieldCount; ++f) {
                int column = Orvane_field_column(f, type);
                if (column < 2) continue;
                FieldMask bit = FieldMask(1) << f;
                OrvaneFieldKind kind = orvane_field_formats[f].kind;
                (kind == OrvaneKindFloat ? t[type].floats : t[type].texts) |= bit;
                if (kind == OrvaneKindDecimalText) t[type].decimals |= bit;
                // A column_count of at most 255 and a view of a few hundred bytes: both fit.
                uint32_t at = 4 * uint32_t(column - 2);
                t[type].at[f] = FieldPlace{uint16_t(at), uint16_t(view_offset(f))};
                if (at + 4 > t[type].width) t[type].width = at + 4;
            }
        }
        return t;
    }();
    return table[db_type < unsigned(ORVANE_TYPE_COUNT) ? db_type : ORVANE_TYPE_COUNT];
}

// The text at offset in an image of size bytes, as Orvane_text_at reads it there.
inline OrvaneText image_text(const uint8_t *image, uint64_t size, uint32_t offset) {
    if (offset >= size || 1 + uint64_t(image[offset]) > size - offset) return OrvaneText{"", 0};
    return OrvaneText{reinterpret_cast<const char *>(image + offset + 1), image[offset]};
}

// The fields whose column lies inside row. Out of line, as the FileIo read below: the common
// lookup, which needs neither, keeps a small frame.
__attribute__((noinline)) FieldMask columns_inside(const TypeFields &type, OrvaneRow row) {
    FieldMask inside = 0;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (Orvane_row_column(row, type.at[f].row) != nullptr) inside |= FieldMask(1) << f;
    }
    return inside;
}

__attribute__((noinline)) OrvaneText file_text(const OrvaneDatabase *database, uint32_t offset,
                                               OrvaneView *view, int field) {
    return Orvane_text_at(database, offset, block_of(view, field));
}

// The view's 25 texts stand side by side from country_short on, then the three numbers.
constexpr int VIEW_TEXTS = 25;
static_assert(offsetof(OrvaneView, country_short) == 0 &&
              offsetof(OrvaneView, supplement_3) == (VIEW_TEXTS - 1) * sizeof(OrvaneText) &&
              offsetof(OrvaneView, latitude) == VIEW_TEXTS * sizeof(OrvaneText) &&
              offsetof(OrvaneView, elevation) ==
                  offsetof(OrvaneView, latitude) + 2 * sizeof(float));

// Every text of view the unavailable text and every number 0: where filling starts. One store
// per text, which costs less than copying a prepared view.
constexpr OrvaneText unavailable_text{ORVANE_UNAVAILABLE, sizeof ORVANE_UNAVAILABLE - 1};

void set_unavailable(OrvaneView *view) {
    const OrvaneText &text = unavailable_text;
    auto *bytes = reinterpret_cast<unsigned char *>(view);
#if defined(__SSE2__)
    static_assert(sizeof text == 16);
    // One load of the text's 16 bytes (pointer, length and padding) from the constant.
    __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&unavailable_text));
#pragma GCC unroll 25
    for (int i = 0; i < VIEW_TEXTS; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + i * sizeof text), value);
    }
#else
    for (int i = 0; i < VIEW_TEXTS; ++i) std::memcpy(bytes + i * sizeof text, &text, sizeof text);
#endif
    view->latitude = view->longitude = view->elevation = 0.0f;
}

}  // namespace

void Orvane_view_fill(const OrvaneDatabase *database, OrvaneRow row, FieldMask mask,
                      OrvaneView *view) {
    set_unavailable(view);
    const TypeFields &type = fields_of(database->db_type);
    auto *out = reinterpret_cast<unsigned char *>(view);
    const uint8_t *image = database->access_mode == MemoryCache ? database->memory_image : nullptr;
    uint64_t size = Orvane_storage_size(database);
    FieldMask texts = mask & type.texts, floats = mask & type.floats;
    if (row.width < type.width) {
        // A handle whose column_count the type does not fit: a column outside the row stays
        // unavailable.
        FieldMask inside = columns_inside(type, row);
        texts &= inside;
        floats &= inside;
    }
    for (; floats != 0; floats &= floats - 1) {
        int f = __builtin_ctz(floats);
        float value = Orvane_load_f32le(row.columns + type.at[f].row);
        std::memcpy(out + type.at[f].view, &value, sizeof value);
    }
    // Every text's line is asked for before any is read: the reads below wait on each length
    // byte (a branch on it, a number parsed from it), and a request's lookup finds few of the
    // texts in the cache, so their misses are best all under way at once. Two texts' reads
    // are close enough for the processor to have both misses under way anyway.
    // A prefetch never faults: an offset past the image asks for nothing that matters.
    FieldMask beyond_two = texts & (texts - 1);
    beyond_two &= beyond_two - 1;
    if (image != nullptr && beyond_two != 0) {
        for (FieldMask left = texts; left != 0; left &= left - 1) {
            uint32_t offset = Orvane_load_u32le(row.columns + type.at[__builtin_ctz(left)].row);
            __builtin_prefetch(reinterpret_cast<const void *>(uintptr_t(image) + offset));
        }
    }
    for (; texts != 0; texts &= texts - 1) {
        int f = __builtin_ctz(texts);
        FieldPlace place = type.at[f];
        uint32_t offset = Orvane_load_u32le(row.columns + place.row);
        // The long country text follows the short one (wraps, as every reader's does).
        if (f == OrvaneFieldCountryLong) offset += ORVANE_LONG_COUNTRY_SKIP;
        OrvaneText text = image != nullptr ? image_text(image, size, offset)
                                           : file_text(database, offset, view, f);
        if (type.decimals >> f & 1) {
            float value = decimal_value(text);
            std::memcpy(out + place.view, &value, sizeof value);
        } else {
            // The slot is the view's OrvaneText member; its padding stays as set above.
            auto *slot = reinterpret_cast<OrvaneText *>(out + place.view);
            slot->data = text.data;
            slot->length = text.length;
        }
    }
}

void Orvane_view_set(OrvaneView *view, const char *text) {
    OrvaneText value{text, uint32_t(std::strlen(text))};
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.view_text != nullptr) {
            view->*field.view_text = value;
        } else {
            view->*field.view_number = 0.0f;
        }
    }
}

namespace {

// The view of a found row, or of none: 1 or 0, as Orvane_lookup_view returns; with range, the
// row's range too (while the probe it may point into lives).
int fill_found(const OrvaneDatabase *database, bool found, OrvaneRow row, int family,
               FieldMask mask, OrvaneView *view, OrvaneRange *range) {
    if (!found) {
        Orvane_view_set(view, "");
        return 0;
    }
    Orvane_view_fill(database, row, mask, view);
    if (range != nullptr) Orvane_row_range(family, row, range);
    return 1;
}

// Every search but the common one: only these need the probe buffer, which FileIo reads into
// and a found row points into, so the view is filled here, while the buffer lives. Kept out
// of line so the common lookup sets up no frame for it.
__attribute__((noinline)) int search_and_fill(const OrvaneDatabase *database,
                                              const OrvaneAddress &address, FieldMask mask,
                                              OrvaneView *view, OrvaneRange *range) {
    uint8_t buffer[ORVANE_MAX_PROBE];
    OrvaneRow row;
    bool found = Orvane_find_row(database, address, buffer, &row);
    return fill_found(database, found, row, address.kind, mask, view, range);
}

// Both lookups in one body, inlined into each, so that the plain lookup keeps no trace of the
// range.
inline __attribute__((always_inline)) int lookup_view(const OrvaneDatabase *database,
                                                      const char *text, FieldMask mask,
                                                      OrvaneView *view, OrvaneRange *range) {
    if (view == nullptr) return 0;
    if (database == nullptr) {
        Orvane_view_set(view, "");
        return 0;
    }
    // The common dotted quad goes straight to the IPv4 tree.
    uint32_t number;
    if (text != nullptr && Orvane_plain_dotted_quad(text, &number)) {
        OrvaneRow row;
        int found = Orvane_find_ipv4_in_tree(database, number, &row);
        if (found >= 0) return fill_found(database, found == 1, row, 4, mask, view, range);
        OrvaneAddress address{};
        address.kind = 4;
        address.ipv4_number = number;
        return search_and_fill(database, address, mask, view, range);
    }
    OrvaneAddress address =
        text != nullptr ? Orvane_parse_address_not_plain_quad(text) : Orvane_parse_address(text);
    if (address.kind != 4 && address.kind != 6) {
        Orvane_view_set(view, ORVANE_INVALID_ADDRESS);
        return -1;
    }
    if (address.kind == 6 && database->ipv6_count == 0) {
        Orvane_view_set(view, ORVANE_IPV6_MISSING);
        return -1;
    }
    OrvaneRow row;
    int found = address.kind == 4 ? Orvane_find_ipv4_in_tree(database, address.ipv4_number, &row)
                                  : Orvane_find_ipv6_in_tree(database, address.ipv6_bytes, &row);
    if (found < 0) return search_and_fill(database, address, mask, view, range);
    return fill_found(database, found == 1, row, address.kind, mask, view, range);
}

}  // namespace

int Orvane_lookup_view(const OrvaneDatabase *database, const char *text, FieldMask mask,
                       OrvaneView *view) {
    return lookup_view(database, text, mask, view, nullptr);
}

int Orvane_lookup_view_range(const OrvaneDatabase *database, const char *text, FieldMask mask,
                             OrvaneView *view, OrvaneRange *range) {
    return lookup_view(database, text, mask, view, range);
}
