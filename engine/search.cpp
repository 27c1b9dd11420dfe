// Range search: the index narrows to the rows of the address's top 16 bits, a binary search
// over row starts finds the row whose range holds the address. One read per probe brings the
// row and the next row's start (its end) together. In MemoryCache the image's search tree
// (start_tree.h) finds the row instead, in a few cache lines.
#include "engine/search.h"

#include <cstring>

#include "engine/format.h"

namespace {

// Search bounds [low, high] from the family's index, or the whole table. False when the
// index entry cannot be read or names rows outside the table (a damaged file).
bool search_bounds(const OrvaneDatabase *db, uint32_t index_base, uint32_t block, uint32_t count,
                   uint32_t *low, uint32_t *high) {
    if (index_base == 0) {
        *low = 0;
        *high = count;
        return true;
    }
    uint8_t buffer[ORVANE_INDEX_ENTRY_SIZE];
    const uint8_t *entry = Orvane_fetch(db, uint64_t(index_base) + uint64_t(block) * 8,
                                        ORVANE_INDEX_ENTRY_SIZE, buffer);
    if (entry == nullptr) return false;
    *low = Orvane_load_u32le(entry);
    *high = Orvane_load_u32le(entry + 4);
    return *high <= count;
}

// One family's row table: rows of row_width bytes, each opening with a start_width-byte
// range start (4 or 16).
struct Table {
    uint32_t base, count, row_width, start_width;
};

// Compares an address (most significant byte first) with a stored start.
int compare_start(const uint8_t *address, const uint8_t *stored, uint32_t width) {
    uint8_t start[16];
    Orvane_load_start(start, stored, width);
    return std::memcmp(address, start, width);
}

bool search(const OrvaneDatabase *db, const Table &table, const uint8_t *address, uint32_t low,
            uint32_t high, uint8_t *buffer, OrvaneRow *row, uint32_t *found) {
    uint32_t probe_width = table.row_width + table.start_width;
    while (low <= high) {
        uint32_t mid = low + (high - low) / 2;
        uint64_t position = uint64_t(table.base) + uint64_t(mid) * table.row_width;
        // Positions are the format's 32-bit values; a row past them is unaddressable.
        if (position + table.start_width > UINT32_MAX) return false;
        const uint8_t *probe = Orvane_fetch(db, position, probe_width, buffer);
        if (probe == nullptr) return false;
        if (compare_start(address, probe, table.start_width) < 0) {
            if (mid == 0) return false;  // below row 0: a damaged table
            high = mid - 1;
        } else if (compare_start(address, probe + table.row_width, table.start_width) < 0) {
            // Row `count` is the closing start, not a counted range.
            if (mid >= table.count) return false;
            // The probe already holds the row's columns, in the image or in buffer.
            *row = OrvaneRow{probe + table.start_width, table.row_width - table.start_width};
            *found = mid;
            return true;
        } else {
            if (mid == UINT32_MAX) return false;
            low = mid + 1;
        }
    }
    return false;
}

// The row of a family's table that holds address. With a search tree (MemoryCache) the tree
// finds the row; where the tree admits the address's index block its row is the plain
// search's, elsewhere the family's index entry, read as the plain search reads it, must
// admit the row found, so that every answer is the one the plain search gives.
bool find(const OrvaneDatabase *db, const Table &table, int family, const uint8_t *address,
          uint32_t index_base, uint32_t block, uint8_t *buffer, OrvaneRow *row) {
    const OrvaneStartTree *tree = Orvane_start_tree(db, family);
    uint32_t low, high, found;
    if (tree == nullptr) {
        if (!search_bounds(db, index_base, block, table.count, &low, &high)) return false;
        return search(db, table, address, low, high, buffer, row, &found);
    }
    if (!Orvane_start_tree_find(tree, address, &found)) return false;
    if (!Orvane_start_tree_admits(tree, block)) {
        if (!search_bounds(db, index_base, block, table.count, &low, &high)) return false;
        if (found < low || found > high) return false;
    }
    // The tree exists only for a table that lies inside the image.
    const uint8_t *probe = tree->first_row + uint64_t(found) * table.row_width;
    *row = OrvaneRow{probe + table.start_width, table.row_width - table.start_width};
    return true;
}

bool find_ipv4(const OrvaneDatabase *db, uint32_t number, uint8_t *buffer, OrvaneRow *row) {
    // The closing start 0xFFFFFFFF ends the last range, so the top address is searched one
    // lower, where it belongs to that range.
    uint32_t v = number == 0xFFFFFFFFu ? 0xFFFFFFFEu : number;
    int decided = Orvane_find_ipv4_in_tree(db, number, row);
    if (decided >= 0) return decided == 1;
    // IPv4 starts are stored little-endian: compare against the address's bytes most
    // significant first, the same as the IPv6 rule with a 4-byte width.
    const uint8_t key[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Table table{db->ipv4_base, db->ipv4_count, uint32_t(db->column_count) * 4, 4};
    return find(db, table, 4, key, db->ipv4_index_base, v >> 16, buffer, row);
}

bool find_ipv6(const OrvaneDatabase *db, const uint8_t *bytes, uint8_t *buffer, OrvaneRow *row) {
    if (db->ipv6_count == 0) return false;
    uint32_t block = uint32_t(bytes[0]) << 8 | bytes[1];
    Table table{db->ipv6_base, db->ipv6_count, uint32_t(db->column_count) * 4 + 12, 16};
    return find(db, table, 6, bytes, db->ipv6_index_base, block, buffer, row);
}

}  // namespace

bool Orvane_find_row(const OrvaneDatabase *database, const OrvaneAddress &address, uint8_t *buffer,
                     OrvaneRow *row) {
    if (address.kind == 4) return find_ipv4(database, address.ipv4_number, buffer, row);
    if (address.kind == 6) return find_ipv6(database, address.ipv6_bytes, buffer, row);
    return false;
}
