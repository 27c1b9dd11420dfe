// Filling a view: the lookup that copies nothing. In MemoryCache every text points into the
// image; in FileIo each text is read into its own block of the view.
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/extract.h"
#include "engine/format.h"
#include "engine/row_range.h"
#include "engine/search.h"

namespace {

char *block_of(OrvaneView *view, int field) {
    return view->storage + size_t(field) * ORVANE_TEXT_BLOCK;
}

// The number a decimal text spells, as atof reads it (the text is not terminated in place).
float decimal_value(OrvaneText text) {
    char number[ORVANE_TEXT_BLOCK];
    std::memcpy(number, text.data, text.length);
    number[text.length] = '\0';
    return float(std::atof(number));
}

}  // namespace

namespace {

// The fields a type holds, in bit order, each with the byte of its column after the range
// start; built once, on the first lookup.
struct TypeFields {
    int count;
    uint8_t field[OrvaneFieldCount];
    uint32_t at[OrvaneFieldCount];
};

const TypeFields &fields_of(unsigned db_type) {
    static const auto table = [] {
        std::array<TypeFields, ORVANE_TYPE_COUNT + 1> t{};  // the last: types above the layout
        for (unsigned type = 0; type < unsigned(ORVANE_TYPE_COUNT); ++type) {
            for (int f = 0; f < OrvaneFieldCount; ++f) {
                int column = Orvane_field_column(f, type);
                if (column < 2) continue;
                t[type].field[t[type].count] = uint8_t(f);
                t[type].at[t[type].count++] = 4 * uint32_t(column - 2);
            }
        }
        return t;
    }();
    return table[db_type < unsigned(ORVANE_TYPE_COUNT) ? db_type : ORVANE_TYPE_COUNT];
}

// A view whose every text is the unavailable text and every number 0: where filling starts.
const OrvaneView &unavailable_view() {
    static const OrvaneView view = [] {
        OrvaneView v;
        Orvane_view_set(&v, ORVANE_UNAVAILABLE);
        return v;
    }();
    return view;
}

}  // namespace

void Orvane_view_fill(const OrvaneDatabase *database, OrvaneRow row, FieldMask mask,
                      OrvaneView *view) {
    std::memcpy(static_cast<void *>(view), &unavailable_view(), offsetof(OrvaneView, storage));
    // First every column of the row, so that each text's cache miss is under way (prefetch)
    // before the first text is read; then the texts.
    const TypeFields &type = fields_of(database->db_type);
    uint32_t offsets[OrvaneFieldCount];
    uint32_t texts = 0;  // fields whose text is still to be read
    const uint8_t *image = database->access_mode == MemoryCache ? database->memory_image : nullptr;
    uint64_t size = Orvane_storage_size(database);
    for (int i = 0; i < type.count; ++i) {
        int f = type.field[i];
        if ((mask >> f & 1) == 0) continue;
        // A column outside the row (a handle whose column_count the type does not fit) stays
        // unavailable.
        const uint8_t *cell = Orvane_row_column(row, type.at[i]);
        if (cell == nullptr) continue;
        const OrvaneFieldInfo &field = orvane_fields[f];
        OrvaneFieldKind kind = orvane_field_formats[f].kind;
        if (kind == OrvaneKindFloat) {
            view->*field.view_number = Orvane_load_f32le(cell);
            continue;
        }
        uint32_t offset = Orvane_load_u32le(cell);
        if (kind == OrvaneKindCountryLong) offset += ORVANE_LONG_COUNTRY_SKIP;  // wraps
        offsets[f] = offset;
        texts |= uint32_t(1) << f;
        if (image != nullptr && offset < size) __builtin_prefetch(image + offset);
    }
    for (; texts != 0; texts &= texts - 1) {
        int f = __builtin_ctz(texts);
        const OrvaneFieldInfo &field = orvane_fields[f];
        OrvaneText text = Orvane_text_at(database, offsets[f], block_of(view, f));
        if (orvane_field_formats[f].kind == OrvaneKindDecimalText) {
            view->*field.view_number = decimal_value(text);
        } else {
            view->*field.view_text = text;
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

// Both lookups in one body; inlined into each, so that the plain lookup keeps no trace of the
// range.
inline __attribute__((always_inline)) int lookup_view(const OrvaneDatabase *database,
                                                      const char *text, FieldMask mask,
                                                      OrvaneView *view, OrvaneRange *range) {
    if (view == nullptr) return 0;
    if (database == nullptr) {
        Orvane_view_set(view, "");
        return 0;
    }
    OrvaneAddress address = Orvane_parse_address(text);
    if (address.kind != 4 && address.kind != 6) {
        Orvane_view_set(view, ORVANE_INVALID_ADDRESS);
        return -1;
    }
    if (address.kind == 6 && database->ipv6_count == 0) {
        Orvane_view_set(view, ORVANE_IPV6_MISSING);
        return -1;
    }
    uint8_t buffer[ORVANE_MAX_PROBE];
    OrvaneRow row;
    if (!Orvane_find_row(database, address, buffer, &row)) {
        Orvane_view_set(view, "");
        return 0;
    }
    Orvane_view_fill(database, row, mask, view);
    if (range != nullptr) Orvane_row_range(address.kind, row, range);
    return 1;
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
