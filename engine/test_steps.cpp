/*
 * Runs the stages of a lookup separately and hands back answers the caller owns. A search finds a
 * row, fills a view from it and builds the result from that view; the other result builders join
 * this path later, at the row or at the view. The readers of one start and one text go to storage
 * directly. No state is kept between calls.
 */
#include "engine/test_steps.h"

#include <cstdlib>
#include <cstring>

#include "engine/format.h"
#include "engine/result.h"
#include "engine/search.h"
#include "engine/view.h"

namespace {

OrvaneResult *search(const OrvaneDatabase *database, FieldMask mask, OrvaneAddress address,
                     int kind) {
    // In FileIo the found row points into this buffer, so the result must be built before
    // returning.
    uint8_t buffer[ORVANE_MAX_PROBE];
    OrvaneRow row;
    // Overrides whatever family the caller set; address is a copy, so the caller's stays
    // unchanged.
    address.kind = kind;
    if (!Orvane_find_row(database, address, buffer, &row)) return nullptr;
    return Orvane_extract_row(database, row, mask);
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
    // The first column is the range start, so 26 columns leave 104 - 4 = 100 bytes; a count of 0
    // would otherwise wrap.
    width = width >= 4 ? width - 4 : 0;
    OrvaneRow row{columns, width};
    if (database->access_mode == MemoryCache) {
        // The columns are read in place; a block outside the image has no columns.
        const uint8_t *in_image = Orvane_fetch(database, position, width, nullptr);
        // With width 0, Orvane_row_column gives null for every column.
        row = in_image != nullptr ? OrvaneRow{in_image, width} : OrvaneRow{columns, 0};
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
    const uint8_t *p = bytes + offset;
    if (database->access_mode == MemoryCache) {
        // Position 101 with offset 4 fetches from 1-based 105; the sum is 64-bit so it cannot
        // wrap. Position 0 names no block, though adding an offset would make it look valid.
        p = position != 0 ? Orvane_fetch(database, uint64_t(position) + offset, 16, nullptr)
                          : nullptr;
    }
    if (p == nullptr) {
        std::memset(destination, 0, 16);
    } else {
        Orvane_load_start(destination, p, 16);
    }
    return destination;
}

char *Orvane_read_text(const OrvaneDatabase *database, uint32_t offset) {
    char block[ORVANE_TEXT_BLOCK];
    OrvaneText text = Orvane_text_at(database, offset, block);
    auto *out = static_cast<char *>(std::malloc(text.length + 1));
    if (out == nullptr) return nullptr;
    // The text may lie in the local block, hence the copy.
    if (text.length > 0) std::memcpy(out, text.data, text.length);
    out[text.length] = '\0';
    return out;
}

OrvaneDatabase *Orvane_open_database_status(const char *path, OrvaneOpenStatus *status) {
    OrvaneOpenFailure failure;
    OrvaneDatabase *db = Orvane_open_database_explained(path, &failure);
    // Written on success as well as on refusal.
    if (status != nullptr) *status = failure.status;
    return db;
}
