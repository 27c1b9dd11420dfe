// Range search inside the engine: from a parsed address to the row whose range holds it.
#ifndef ORVANE_ENGINE_SEARCH_H
#define ORVANE_ENGINE_SEARCH_H

#include <cstdint>

#include "engine/storage.h"
#include "orvane/orvane.h"

// The widest probe any column_count (at most 255) can make: an IPv6 row and the next start.
constexpr uint32_t ORVANE_MAX_PROBE = 255 * 4 + 12 + 16;

// Finds the counted row whose range holds address (kind 4 or 6; 255.255.255.255 is searched
// as 255.255.255.254). buffer (ORVANE_MAX_PROBE bytes) receives the FileIo probes, and the
// found row may point into it. False when no row holds the address, and for every read a
// damaged file would send outside the file or the image.
bool Orvane_find_row(const OrvaneDatabase *database, const OrvaneAddress &address, uint8_t *buffer,
                     OrvaneRow *row);

// The IPv4 row holding number through the image's search tree, where the tree stands for the
// plain search in the number's index block: 1 found (row set), 0 no row holds it, -1 the plain
// search is to decide (FileIo, no tree, or a block whose index entry the tree does not match).
inline int Orvane_find_ipv4_in_tree(const OrvaneDatabase *database, uint32_t number,
                                    OrvaneRow *row) {
    // The closing start 0xFFFFFFFF ends the last range, so the top address is searched one
    // lower, where it belongs to that range.
    uint32_t v = number == 0xFFFFFFFFu ? 0xFFFFFFFEu : number;
    const OrvaneStartTree *tree = Orvane_start_tree(database, 4);
    if (tree == nullptr || !Orvane_start_tree_admits(tree, v >> 16)) return -1;
    uint32_t found;
    if (!Orvane_start_tree_find4(tree, v, &found)) return 0;
    *row = OrvaneRow{tree->first_row + uint64_t(found) * tree->row_width + 4, tree->row_width - 4};
    return 1;
}

// The same for an IPv6 address (its 16 bytes, most significant first).
inline int Orvane_find_ipv6_in_tree(const OrvaneDatabase *database, const uint8_t *bytes,
                                    OrvaneRow *row) {
    const OrvaneStartTree *tree = Orvane_start_tree(database, 6);
    if (tree == nullptr || !Orvane_start_tree_admits(tree, uint32_t(bytes[0]) << 8 | bytes[1])) {
        return -1;
    }
    uint32_t found;
    if (!Orvane_start_tree_find(tree, bytes, &found)) return 0;
    *row =
        OrvaneRow{tree->first_row + uint64_t(found) * tree->row_width + 16, tree->row_width - 16};
    return 1;
}

#endif
