// Address parsing: inet_pton's rules, IPv4 first; IPv6 forms that carry an IPv4 address
// are answered from the IPv4 table.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "orvane/orvane.h"

namespace {

uint32_t big_endian_u32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The common dotted quad, read without inet_pton: four decimal parts of 0 to 255, no leading
// zeros, nothing else. Every text it accepts inet_pton accepts with the same value; any other
// text (false) is left to inet_pton, which decides.
bool plain_dotted_quad(const char *text, uint32_t *number) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    uint32_t value = 0;
#pragma GCC unroll 4
    for (int part = 0; part < 4; ++part) {
        unsigned n = unsigned(p[0]) - '0';
        if (n > 9) return false;
        unsigned d = unsigned(p[1]) - '0';
        if (d > 9) {
            p += 1;
        } else {
            if (n == 0) return false;  // a leading zero
            n = n * 10 + d;
            d = unsigned(p[2]) - '0';
            if (d > 9) {
                p += 2;
            } else {
                n = n * 10 + d;
                if (n > 255) return false;
                p += 3;
            }
        }
        value = value << 8 | n;
        // A fourth digit, or anything but the separator, is left to inet_pton.
        if (*p++ != (part == 3 ? '\0' : '.')) return false;
    }
    *number = value;
    return true;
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
// with the same bytes; any other (false) is left to inet_pton, which decides.
bool plain_ipv6(const char *text, uint8_t bytes[16]) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    uint16_t groups[8];
    int count = 0, gap = -1;  // gap: the number of groups before the "::"
    if (p[0] == ':') {
        if (p[1] != ':') return false;
        gap = 0;
        p += 2;
    }
    while (*p != '\0') {
        unsigned value = 0;
        int digits = 0;
        for (unsigned h; digits < 5 && (h = hex_values[*p]) < 16; ++digits, ++p) {
            value = value << 4 | h;
        }
        if (digits == 0 || digits > 4 || count == 8) return false;
        groups[count++] = uint16_t(value);
        if (*p == '\0') break;
        if (*p++ != ':') return false;
        if (*p == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++p;
        } else if (*p == '\0') {
            return false;  // a single colon at the end
        }
    }
    // Without "::" eight groups; with it, at least one group of zeros in its place.
    if (gap < 0 ? count != 8 : count > 7) return false;
    int zeros = 8 - count;
    for (int i = 0, g = 0; i < 8; ++i) {
        uint16_t value = 0;
        if (gap >= 0 && i >= gap && i < gap + zeros) {
            value = 0;
        } else {
            value = groups[g++];
        }
        bytes[2 * i] = uint8_t(value >> 8);
        bytes[2 * i + 1] = uint8_t(value);
    }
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

    struct in6_addr v6;
    const uint8_t *b = v6.s6_addr;
    // An IPv4 text holds no colon; an IPv6 text always does.
    if (std::strchr(text, ':') == nullptr) {
        struct in_addr v4;
        if (inet_pton(AF_INET, text, &v4) == 1) {
            address.kind = 4;
            address.ipv4_number = ntohl(v4.s_addr);
        }
        return address;
    }
    if (!plain_ipv6(text, v6.s6_addr) && inet_pton(AF_INET6, text, &v6) != 1) return address;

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
