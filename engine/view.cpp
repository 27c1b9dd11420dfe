// Filling a view: the lookup that copies nothing. In MemoryCache every text points into the
// image; in FileIo each text is read into its own block of the view.
#include "engine/view.h"

#include <cstdlib>
#include <cstring>

#include "engine/format.h"
#include "engine/search.h"

namespace {

constexpr OrvaneText unavailable_text{ORVANE_UNAVAILABLE, sizeof ORVANE_UNAVAILABLE - 1};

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

void Orvane_view_fill(const OrvaneDatabase *database, OrvaneRow row, FieldMask mask,
                      OrvaneView *view) {
    // First every column of the row, so that each text's cache miss is under way (prefetch)
    // before the first text is read; then the texts.
    uint32_t offsets[OrvaneFieldCount];
    uint32_t texts = 0;  // fields whose text is still to be read
    bool in_memory = database->access_mode == MemoryCache;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        const OrvaneFieldInfo &field = orvane_fields[f];
        int column = (mask >> f & 1) != 0 ? Orvane_field_column(f, database->db_type) : 0;
        const uint8_t *cell =
            column >= 2 ? Orvane_row_column(row, 4 * uint32_t(column - 2)) : nullptr;
        if (cell == nullptr) {
            if (field.view_text != nullptr) {
                view->*field.view_text = unavailable_text;
            } else {
                view->*field.view_number = 0.0f;
            }
            continue;
        }
        if (field.kind == OrvaneKindFloat) {
            view->*field.view_number = Orvane_load_f32le(cell);
            continue;
        }
        uint32_t offset = Orvane_load_u32le(cell);
        if (field.kind == OrvaneKindCountryLong) offset += ORVANE_LONG_COUNTRY_SKIP;  // wraps
        offsets[f] = offset;
        texts |= uint32_t(1) << f;
        if (in_memory && offset < Orvane_storage_size(database)) {
            __builtin_prefetch(database->memory_image + offset);
        }
    }
    for (; texts != 0; texts &= texts - 1) {
        int f = __builtin_ctz(texts);
        const OrvaneFieldInfo &field = orvane_fields[f];
        OrvaneText text = Orvane_text_at(database, offsets[f], block_of(view, f));
        if (field.kind == OrvaneKindDecimalText) {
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
