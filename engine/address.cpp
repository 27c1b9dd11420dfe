// Address parsing: inet_pton's rules, IPv4 first; IPv6 forms that carry an IPv4 address
// are answered from the IPv4 table.
#include "engine/address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

uint32_t big_endian_u32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The value of each hex digit; 16 for every other byte.
constexpr auto hex_values = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[c] = c >= '0' && c <= '9'   ? uint8_t(c - '0')
               : c >= 'a' && c <= 'f' ? uint8_t(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? uint8_t(c - 'A' + 10)
                                      : 16;
    }
    return t;
}();

// The common IPv6 text, read without inet_pton: groups of one to four hex digits, at most one
// "::", nothing else (no embedded IPv4 part, no zone). Every text it accepts inet_pton accepts
// with the same bytes; any other (false) is left to inet_pton, which decides. The digits of a
// group are read unrolled, each read only after the one before it was a digit (so never past
// the terminating NUL), and each group is stored as it is read: a full address costs a few
// instructions per character.
bool plain_ipv6(const char *text, uint8_t bytes[16]) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    uint8_t out[16];          // the groups read, two bytes each, most significant first
    int count = 0, gap = -1;  // gap: the number of groups before the "::"
    if (p[0] == ':') {
        if (p[1] != ':') return false;
        gap = 0;
        p += 2;
    }
    if (*p != '\0') {
        for (;;) {
            unsigned value = hex_values[p[0]];
            if (value > 15 || count == 8) return false;
            unsigned h = hex_values[p[1]];
            if (h > 15) {
                p += 1;
            } else {
                value = value << 4 | h;
                h = hex_values[p[2]];
                if (h > 15) {
                    p += 2;
                } else {
                    value = value << 4 | h;
                    h = hex_values[p[3]];
                    if (h > 15) {
                        p += 3;
                    } else {
                        value = value << 4 | h;
                        p += 4;  // a fifth digit is refused below: it is neither ':' nor NUL
                    }
                }
            }
            out[2 * count] = uint8_t(value >> 8);
            out[2 * count + 1] = uint8_t(value);
            ++count;
            if (*p == '\0') break;
            if (*p != ':') return false;
            if (p[1] != ':') {
                ++p;  // the next group's first digit is checked at the loop's top
                continue;
            }
            if (gap >= 0) return false;
            gap = count;
            p += 2;
            if (*p == '\0') break;
        }
    }
    // Without "::" eight groups; with it, at least one group of zeros in its place: the
    // groups after it move to the end.
    if (gap < 0) {
        if (count != 8) return false;
        std::memcpy(bytes, out, 16);
        return true;
    }
    if (count > 7) return false;
    std::memset(bytes, 0, 16);
    std::memcpy(bytes, out, 2 * size_t(gap));
    std::memcpy(bytes + 16 - 2 * (count - gap), out + 2 * gap, 2 * size_t(count - gap));
    return true;
}

}  // namespace

OrvaneAddress Orvane_parse_address(const char *text) {
    OrvaneAddress address{};
    address.kind = -1;
    if (text == nullptr) return address;
    if (Orvane_plain_dotted_quad(text, &address.ipv4_number)) {
        address.kind = 4;
        return address;
    }
    return Orvane_parse_address_not_plain_quad(text);
}

OrvaneAddress Orvane_parse_address_not_plain_quad(const char *text) {
    OrvaneAddress address{};
    address.kind = -1;

    struct in6_addr v6;
    const uint8_t *b = v6.s6_addr;
    if (!plain_ipv6(text, v6.s6_addr)) {
        // An IPv4 text holds no colon; an IPv6 text always does.
        if (std::strchr(text, ':') == nullptr) {
            struct in_addr v4;
            if (inet_pton(AF_INET, text, &v4) == 1) {
                address.kind = 4;
                address.ipv4_number = ntohl(v4.s_addr);
            }
            return address;
        }
        if (inet_pton(AF_INET6, text, &v6) != 1) return address;
    }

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
