#include "builder/range_end.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// Decimal digits into a 128-bit big-endian number; false on a non-digit or overflow.
bool parse_integer(std::string_view text, std::array<uint8_t, 16> *value) {
    if (text.empty() || text.size() > 39) return false;  // 2^128 - 1 has 39 digits
    using u128 = unsigned __int128;
    constexpr u128 kMax = ~u128(0);
    u128 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        unsigned digit = unsigned(c - '0');
        // Both bounds are constants: no 128-bit division at run time.
        if (v > kMax / 10 || (v == kMax / 10 && digit > unsigned(kMax % 10))) return false;
        v = v * 10 + digit;
    }
    for (int i = 15; i >= 0; --i, v >>= 8) (*value)[i] = uint8_t(v);
    return true;
}

}  // namespace

OrvaneRangeEnd Orvane_parse_range_end(std::string_view text) {
    OrvaneRangeEnd end{};
    end.kind = OrvaneRangeEndInvalid;
    if (parse_integer(text, &end.value)) {
        end.kind = OrvaneRangeEndInteger;
        return end;
    }
    // inet_pton needs a terminated string; the longest address text is 45 characters.
    char buffer[64];
    if (text.size() >= sizeof buffer) return end;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    uint8_t bytes[16];
    if (inet_pton(AF_INET, buffer, bytes) == 1) {
        end.kind = OrvaneRangeEndIpv4Text;
        end.value.fill(0);
        std::memcpy(end.value.data() + 12, bytes, 4);
    } else if (inet_pton(AF_INET6, buffer, bytes) == 1) {
        end.kind = OrvaneRangeEndIpv6Text;
        std::memcpy(end.value.data(), bytes, 16);
    }
    return end;
}

bool Orvane_range_end_above_ipv4(const OrvaneRangeEnd &end) {
    for (int i = 0; i < 12; ++i) {
        if (end.value[i] != 0) return true;
    }
    return false;
}

uint32_t Orvane_range_end_ipv4(const OrvaneRangeEnd &end) {
    return uint32_t(end.value[12]) << 24 | uint32_t(end.value[13]) << 16 |
           uint32_t(end.value[14]) << 8 | uint32_t(end.value[15]);
}
