// The from and to fields of a CSV record: an IPv4 text (1.2.3.4), an IPv6 text (2001:db8::1)
// or a decimal integer of up to 128 bits. Texts follow inet_pton's rules.
#ifndef ORVANE_BUILDER_RANGE_END_H
#define ORVANE_BUILDER_RANGE_END_H

#include <array>
#include <cstdint>
#include <string_view>

enum OrvaneRangeEndKind {
    OrvaneRangeEndInvalid,
    OrvaneRangeEndIpv4Text,
    OrvaneRangeEndIpv6Text,
    OrvaneRangeEndInteger,
};

struct OrvaneRangeEnd {
    OrvaneRangeEndKind kind;
    std::array<uint8_t, 16> value;  // the number as 128 bits, most significant byte first
};

OrvaneRangeEnd Orvane_parse_range_end(std::string_view text);

// True when the number does not fit in 32 bits.
bool Orvane_range_end_above_ipv4(const OrvaneRangeEnd &end);

// The low 32 bits of the number.
uint32_t Orvane_range_end_ipv4(const OrvaneRangeEnd &end);

#endif
