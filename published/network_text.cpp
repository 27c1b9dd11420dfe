#include "published/network_text.h"

#include <arpa/inet.h>

#include <cstdint>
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

// Writes n in decimal at out; returns the end.
char *decimal(char *out, unsigned n) {
    char digits[4];
    int count = 0;
    do {
        digits[count++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

// The address at out, as inet_ntop writes it; returns the end (not terminated). IPv4 is
// written here, since a request that publishes the range writes two of them.
char *address_text(char *out, int width, const uint8_t *bytes) {
    if (width == 4) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0) *out++ = '.';
            out = decimal(out, bytes[i]);
        }
        return out;
    }
    if (inet_ntop(AF_INET6, bytes, out, INET6_ADDRSTRLEN) == nullptr) return out;
    return out + std::strlen(out);
}

}  // namespace

const char *Orvane_format_network(const OrvaneRange &range, char (&buffer)[ORVANE_NETWORK_BUFFER]) {
    buffer[0] = '\0';
    if ((range.first.kind != 4 && range.first.kind != 6) || range.last.kind != range.first.kind) {
        return buffer;
    }
    uint8_t first[16], last[16];
    int width = address_bytes(range.first, first);
    address_bytes(range.last, last);
    char *at = address_text(buffer, width, first);
    if (int prefix = prefix_length(first, last, width); prefix >= 0) {
        *at++ = '/';
        at = decimal(at, unsigned(prefix));
    } else {
        *at++ = '-';
        at = address_text(at, width, last);
    }
    *at = '\0';
    return buffer;
}
