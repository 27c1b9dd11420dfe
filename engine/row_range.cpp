/*
 * Turns a found row into its first and last address by reading the starts on either side of its
 * columns and stepping the second one back by one.
 */
#include "engine/row_range.h"

#include "engine/format.h"

namespace {

constexpr uint32_t IPV6_START_WIDTH = 16;

// A stored IPv6 start (least significant byte first) in network order.
void ipv6_from_stored(const uint8_t *stored, uint8_t bytes[16]) {
    for (uint32_t i = 0; i < IPV6_START_WIDTH; ++i) bytes[i] = stored[IPV6_START_WIDTH - 1 - i];
}

void decrement(uint8_t bytes[16]) {
    // A zero byte wraps to 255 and borrows from the byte before it: an ending of 01 00 becomes 00
    // FF.
    for (int i = 15; i >= 0; --i) {
        if (bytes[i]-- != 0) return;
    }
}

}  // namespace

void Orvane_row_range(int family, OrvaneRow row, OrvaneRange *range) {
    *range = OrvaneRange{};
    range->first.kind = range->last.kind = family;
    const uint8_t *next = row.columns + row.width;
    if (family == 4) {
        range->first.ipv4_number = Orvane_load_u32le(row.columns - 4);
        uint32_t next_start = Orvane_load_u32le(next);
        // A next start of 0x01000100 gives 0x010000FF.
        range->last.ipv4_number = next_start == 0xFFFFFFFFu ? next_start : next_start - 1;
        return;
    }
    ipv6_from_stored(row.columns - IPV6_START_WIDTH, range->first.ipv6_bytes);
    ipv6_from_stored(next, range->last.ipv6_bytes);
    decrement(range->last.ipv6_bytes);
}
