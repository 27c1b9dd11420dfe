#include "published/network_text.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The address in network order, in width bytes (4 or 16).
int address_bytes(const OrvaneAddress &address, uint8_t bytes[16]) {
    if (address.kind == 4) {
        uint32_t n = address.ipv4_number;
        const uint8_t b[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        std::memcpy(bytes, b, 4);
        return 4;
    }
    std::memcpy(bytes, address.ipv6_bytes, 16);
    return 16;
}

// The prefix length when first..last is exactly one prefix, else -1: the bits that differ
// must be a run of ones at the low end, all zeros in first (and so all ones in last).
int prefix_length(const uint8_t *first, const uint8_t *last, int width) {
    int length = 0;
    int i = 0;
    for (; i < width && first[i] == last[i]; ++i) length += 8;
    if (i == width) return length;
    uint8_t differ = first[i] ^ last[i];
    // differ must be 2^k - 1, and first must hold zeros there.
    if ((differ & (differ + 1)) != 0 || (first[i] & differ) != 0) return -1;
    length += __builtin_clz(uint32_t(differ) << 24 | 0x00FFFFFFu);
    for (++i; i < width; ++i) {
        if (first[i] != 0x00 || last[i] != 0xFF) return -1;
    }
    return length;
}

}  // namespace

const char *Orvane_format_network(const OrvaneRange &range, char (&buffer)[ORVANE_NETWORK_BUFFER]) {
    buffer[0] = '\0';
    if ((range.first.kind != 4 && range.first.kind != 6) || range.last.kind != range.first.kind) {
        return buffer;
    }
    int family = range.first.kind == 4 ? AF_INET : AF_INET6;
    uint8_t first[16], last[16];
    int width = address_bytes(range.first, first);
    address_bytes(range.last, last);
    constexpr int half = ORVANE_NETWORK_BUFFER / 2;
    if (inet_ntop(family, first, buffer, half) == nullptr) return buffer;
    size_t at = std::strlen(buffer);
    int prefix = prefix_length(first, last, width);
    if (prefix >= 0) {
        std::snprintf(buffer + at, sizeof buffer - at, "/%d", prefix);
        return buffer;
    }
    buffer[at++] = '-';
    if (inet_ntop(family, last, buffer + at, socklen_t(sizeof buffer - at)) == nullptr) {
        buffer[0] = '\0';
    }
    return buffer;
}
