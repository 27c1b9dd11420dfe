// Address parsing: inet_pton's rules, IPv4 first; IPv6 forms that carry an IPv4 address
// are answered from the IPv4 table.
#include <arpa/inet.h>

#include <cstring>

#include "engine/orvane.h"

namespace {

uint32_t big_endian_u32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

OrvaneAddress Orvane_parse_address(const char *text) {
    OrvaneAddress address{};
    address.kind = -1;
    if (text == nullptr) return address;

    struct in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        address.kind = 4;
        address.ipv4_number = ntohl(v4.s_addr);
        return address;
    }
    struct in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) != 1) return address;

    const uint8_t *b = v6.s6_addr;
    std::memcpy(address.ipv6_bytes, b, 16);
    static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, mapped_prefix, sizeof mapped_prefix) == 0) {  // ::ffff:a.b.c.d
        address.kind = 4;
        address.ipv4_number = big_endian_u32(b + 12);
    } else if (b[0] == 0x20 && b[1] == 0x02) {  // 6to4, 2002:AABB:CCDD::/48
        address.kind = 4;
        address.ipv4_number = big_endian_u32(b + 2);
    } else if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
        // Teredo, 2001:0::/32: the last 32 bits are the client's address inverted.
        address.kind = 4;
        address.ipv4_number = ~big_endian_u32(b + 12);
    } else {
        address.kind = 6;
    }
    return address;
}
