/*
 * Tells whether a range starts at the highest address of its family, all bits set, and prints the
 * message for data left out there. A range that starts lower and only ends there gives false.
 */
#include "builder/top_address.h"

#include <cstdio>

#include "builder/progress.h"

bool Orvane_starts_at_top(const OrvaneWriterRange &range) {
    if (range.family == 4) return range.ipv4_from == 0xFFFFFFFFu;
    for (uint8_t byte : range.ipv6_from) {
        if (byte != 0xFF) return false;
    }
    return true;
}

void Orvane_top_address_left_out(const std::string &input, int family) {
    Orvane_message(
        "%s: the data of %s alone is left out: no range can start at "
        "the top address, %s",
        input.c_str(), family == 4 ? "255.255.255.255" : "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        family == 4 ? "which lookups answer from the range below it" : "which lookups never find");
}
