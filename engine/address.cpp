// Address parsing: inet_pton's rules, IPv4 first; IPv6 forms that carry an IPv4 address
// are answered from the IPv4 table.
#include <arpa/inet.h>

#include <cstring>

#include "engine/orvane.h"

namespace {

uint32_t big_endian_u32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The common dotted quad, read without inet_pton: four decimal parts of 0 to 255, no leading
// zeros, nothing else. Every text it accepts inet_pton accepts with the same value; any other
// text (false) is left to inet_pton, which decides.
bool plain_dotted_quad(const char *text, uint32_t *number) {
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return false;
        if (*text < '0' || *text > '9') return false;
        uint32_t n = uint32_t(*text++ - '0');
        for (int digits = 1; *text >= '0' && *text <= '9'; ++digits) {
            if (n == 0 || digits == 3) return false;  // a leading zero, or a fourth digit
            n = n * 10 + uint32_t(*text++ - '0');
        }
        if (n > 255) return false;
        value = value << 8 | n;
    }
    if (*text != '\0') return false;
    *number = value;
    return true;
}

}  // namespace

OrvaneAddress Orvane_parse_address(const char *text) {
    OrvaneAddress address{};
    address.kind = -1;
    if (text == nullptr) return address;
    if (plain_dotted_quad(text, &address.ipv4_number)) {
        address.kind = 4;
        return address;
    }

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

size_t Orvane_address_length_without_zone(const char *text) {
    const char *percent = std::strchr(text, '%');
    if (percent == nullptr || percent[1] == '\0') return std::strlen(text);
    size_t length = size_t(percent - text);
    if (std::memchr(text, ':', length) == nullptr) return std::strlen(text);
    return length;
}
