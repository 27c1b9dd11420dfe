// Result records, the answers whose every text is its own allocation: made from a view, so
// that they hold exactly what Orvane_lookup_view gives; error results; release.
#include <cstdlib>
#include <cstring>

#include "engine/extract.h"
#include "engine/format.h"

namespace {

char *copy_text(OrvaneText text) {
    auto *out = static_cast<char *>(std::malloc(size_t(text.length) + 1));
    if (out == nullptr) return nullptr;
    if (text.length > 0) std::memcpy(out, text.data, text.length);
    out[text.length] = '\0';
    return out;
}

}  // namespace

OrvaneResult *Orvane_result_from_view(const OrvaneView *view) {
    auto *result = static_cast<OrvaneResult *>(std::calloc(1, sizeof(OrvaneResult)));
    if (result == nullptr) return nullptr;
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text == nullptr) {
            result->*field.number = view->*field.view_number;
            continue;
        }
        result->*field.text = copy_text(view->*field.view_text);
        if (result->*field.text == nullptr) {
            Orvane_release_result(result);
            return nullptr;
        }
    }
    return result;
}

void Orvane_release_result(OrvaneResult *result) {
    if (result == nullptr) return;
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text != nullptr) std::free(result->*field.text);
    }
    std::free(result);
}

OrvaneResult *Orvane_extract_row(const OrvaneDatabase *database, OrvaneRow row, FieldMask mask) {
    OrvaneView view;
    Orvane_view_fill(database, row, mask, &view);
    return Orvane_result_from_view(&view);
}

OrvaneResult *Orvane_extract_fields(const OrvaneDatabase *database, const uint8_t *columns,
                                    FieldMask mask, uint32_t position) {
    uint32_t width = uint32_t(database->column_count) * 4;
    width = width >= 4 ? width - 4 : 0;
    OrvaneRow row{columns, width};
    if (database->access_mode == MemoryCache) {
        // The columns are read in place; a block outside the image has no columns.
        uint64_t end = uint64_t(position) - 1 + width;
        bool inside = position != 0 && end <= Orvane_storage_size(database);
        row = inside ? OrvaneRow{database->memory_image + position - 1, width}
                     : OrvaneRow{columns, 0};
    }
    return Orvane_extract_row(database, row, mask);
}

OrvaneResult *Orvane_error_result(const char *message) {
    OrvaneView view;
    Orvane_view_set(&view, message);
    return Orvane_result_from_view(&view);
}

OrvaneResult *Orvane_lookup(const OrvaneDatabase *database, const char *text, FieldMask mask) {
    if (database == nullptr) return nullptr;
    OrvaneView view;
    if (Orvane_lookup_view(database, text, mask, &view) == 0) return nullptr;
    return Orvane_result_from_view(&view);
}

OrvaneResult *Orvane_lookup_all(const OrvaneDatabase *database, const char *text) {
    return Orvane_lookup(database, text, ORVANE_ALL_FIELDS);
}
