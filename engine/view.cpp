// Filling a view: the lookup that copies nothing. In MemoryCache every text points into the
// image; in FileIo each text is read into its own block of the view.
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/extract.h"
#include "engine/format.h"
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

// The fields a type holds (a FieldMask), each with the byte of its column after the range
// start; built once, on the first lookup.
struct TypeFields {
    FieldMask fields;
    uint32_t at[OrvaneFieldCount];
};

const TypeFields &fields_of(unsigned db_type) {
    static const auto table = [] {
        std::array<TypeFields, ORVANE_TYPE_COUNT + 1> t{};  // the last: types above the layout
        for (unsigned type = 0; type < unsigned(ORVANE_TYPE_COUNT); ++type) {
            for (int f = 0; f < OrvaneFieldCount; ++f) {
                int column = Orvane_field_column(f, type);
                if (column < 2) continue;
                t[type].fields |= FieldMask(1) << f;
                t[type].at[f] = 4 * uint32_t(column - 2);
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

// The view's 25 texts stand side by side from country_short on, then the three numbers.
constexpr int VIEW_TEXTS = 25;
static_assert(offsetof(OrvaneView, country_short) == 0 &&
              offsetof(OrvaneView, supplement_3) == (VIEW_TEXTS - 1) * sizeof(OrvaneText) &&
              offsetof(OrvaneView, latitude) == VIEW_TEXTS * sizeof(OrvaneText) &&
              offsetof(OrvaneView, elevation) == offsetof(OrvaneView, latitude) + 2 * sizeof(float));

// Every text of view the unavailable text and every number 0: where filling starts. One store
// per text, which costs less than copying a prepared view.
void set_unavailable(OrvaneView *view) {
    const OrvaneText text{ORVANE_UNAVAILABLE, sizeof ORVANE_UNAVAILABLE - 1};
    auto *bytes = reinterpret_cast<unsigned char *>(view);
#if defined(__SSE2__)
    static_assert(sizeof text == 16);
    __m128i value;
    std::memcpy(&value, &text, sizeof value);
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
    // First every column of the row, so that each text's cache miss is under way (prefetch)
    // before the first text is read; then the texts.
    const TypeFields &type = fields_of(database->db_type);
    uint32_t offsets[OrvaneFieldCount];
    uint32_t texts = 0;  // fields whose text is still to be read
    const uint8_t *image = database->access_mode == MemoryCache ? database->memory_image : nullptr;
    uint64_t size = Orvane_storage_size(database);
    for (FieldMask wanted = mask & type.fields; wanted != 0; wanted &= wanted - 1) {
        int f = __builtin_ctz(wanted);
        // A column outside the row (a handle whose column_count the type does not fit) stays
        // unavailable.
        const uint8_t *cell = Orvane_row_column(row, type.at[f]);
        if (cell == nullptr) continue;
        OrvaneFieldKind kind = orvane_field_formats[f].kind;
        if (kind == OrvaneKindFloat) {
            view->*orvane_fields[f].view_number = Orvane_load_f32le(cell);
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
        OrvaneText text = image != nullptr ? image_text(image, size, offsets[f])
                                           : Orvane_text_at(database, offsets[f], block_of(view, f));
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

int Orvane_lookup_view(const OrvaneDatabase *database, const char *text, FieldMask mask,
                       OrvaneView *view) {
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
    return 1;
}
