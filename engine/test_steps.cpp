/*
 * Runs single stages of a lookup on their own. A search finds a row, and that row passes through a
 * view on the stack into the returned result; Orvane_extract_fields joins the same path with a row
 * it builds from a file position. The positioned reads pick their source by access mode: the
 * caller's block in FileIo, the image, checked against its size, in MemoryCache.
 */
#include "engine/test_steps.h"

#include <cstdlib>
#include <cstring>

#include "engine/result.h"
#include "engine/search.h"
#include "engine/view.h"

namespace {

OrvaneResult *search(const OrvaneDatabase *database, FieldMask mask, OrvaneAddress address,
                     int kind) {
    // In FileIo the row's columns point into this buffer, so the row must be extracted before the
    // function returns.
    uint8_t buffer[ORVANE_MAX_PROBE];
    OrvaneRow row;
    address.kind = kind;
    if (!Orvane_find_row(database, address, buffer, &row)) return nullptr;
    return Orvane_extract_row(database, row, mask);
}

// The bytes a positioned value read names: the fetched block in FileIo, the image in
// MemoryCache. Null when a MemoryCache read would leave the image.
const uint8_t *value_bytes(const OrvaneDatabase *database, const uint8_t *bytes, uint32_t offset,
                           uint32_t position, uint32_t width) {
    // Nothing is checked here: the caller's block must hold offset + width bytes.
    if (database->access_mode != MemoryCache) return bytes + offset;
    uint64_t at = uint64_t(position) - 1 + offset;
    // Position 0 needs its own test: with offset 1 the sum wraps to 0 and would pass as the file's
    // first byte.
    if (position == 0 || at + width > database->image->size) return nullptr;
    return database->memory_image + at;
}

}  // namespace

OrvaneResult *Orvane_search_ipv4(const OrvaneDatabase *database, FieldMask mask,
                                 OrvaneAddress address) {
    return search(database, mask, address, 4);
}

OrvaneResult *Orvane_search_ipv6(const OrvaneDatabase *database, FieldMask mask,
                                 OrvaneAddress address) {
    return search(database, mask, address, 6);
}

OrvaneResult *Orvane_extract_row(const OrvaneDatabase *database, OrvaneRow row, FieldMask mask) {
    OrvaneView view;
    Orvane_view_fill(database, row, mask, &view);
    return Orvane_result_from_view(&view);
}

OrvaneResult *Orvane_extract_fields(const OrvaneDatabase *database, const uint8_t *columns,
                                    FieldMask mask, uint32_t position) {
    uint32_t width = uint32_t(database->column_count) * 4;
    // A column count of 0 would otherwise wrap to a width of almost 4 GiB.
    width = width >= 4 ? width - 4 : 0;
    OrvaneRow row{columns, width};
    if (database->access_mode == MemoryCache) {
        // The columns are read in place; a block outside the image has no columns.
        uint64_t end = uint64_t(position) - 1 + width;
        bool inside = position != 0 && end <= Orvane_storage_size(database);
        // With width 0, Orvane_row_column gives null for every column, so the columns pointer is
        // never followed.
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

uint8_t *Orvane_read_uint128(uint8_t destination[16], const OrvaneDatabase *database,
                             const uint8_t *bytes, uint32_t offset, uint32_t position) {
    const uint8_t *p = value_bytes(database, bytes, offset, position, 16);
    for (int i = 0; i < 16; ++i) destination[i] = p != nullptr ? p[15 - i] : 0;
    return destination;
}

char *Orvane_read_text(const OrvaneDatabase *database, uint32_t offset) {
    // In FileIo the text lies in this block, hence the copy below.
    char block[ORVANE_TEXT_BLOCK];
    OrvaneText text = Orvane_text_at(database, offset, block);
    auto *out = static_cast<char *>(std::malloc(text.length + 1));
    if (out == nullptr) return nullptr;
    if (text.length > 0) std::memcpy(out, text.data, text.length);
    out[text.length] = '\0';
    return out;
}
