// Address parsing: inet_pton's texts, IPv4 first, and the three IPv6 forms that carry an
// IPv4 address.
#include <gtest/gtest.h>

#include "engine/orvane.h"

namespace {

struct ParseCase {
    const char *text;
    int kind;
    uint32_t ipv4_number;  // for kind 4
};

TEST(Parse, KindAndNumber) {
    const ParseCase cases[] = {
        {"1.2.3.4", 4, 0x01020304},
        {"0.0.0.0", 4, 0},
        {"255.255.255.255", 4, 0xFFFFFFFF},
        {"::ffff:1.2.3.4", 4, 0x01020304},   // IPv4-mapped
        {"::FFFF:102:304", 4, 0x01020304},   // the same, in hex groups
        {"2002:102:304::1", 4, 0x01020304},  // 6to4: bytes 2..5
        {"2001::fefd:fcfb", 4, 0x01020304},  // Teredo: the last 32 bits inverted
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", 4, 0xC000022D},  // Teredo, 192.0.2.45
        {"::1.2.3.4", 6, 0},                                      // IPv4-compatible stays IPv6
        {"::", 6, 0},
        {"::1", 6, 0},
        {"::fffe:1.2.3.4", 6, 0},
        {"2001:1::1", 6, 0},  // 2001 but not 2001:0000::/32
        {"2001:db8::1", 6, 0},
        {"64:ff9b::1.2.3.4", 6, 0},
        {"2003::1", 6, 0},
        {"1.2.3", -1, 0},
        {"1.2.3.4:80", -1, 0},
        {"", -1, 0},
        {"1.2.3.4,5.6.7.8", -1, 0},
        {"01.2.3.4", -1, 0},  // inet_pton takes no leading zeros
        {"256.1.1.1", -1, 0},
        {"1.2.3.1000", -1, 0},  // a fourth digit
        {"1.2.3.4.", -1, 0},
        {"1..2.3", -1, 0},
        {"10.200.30.4", 4, 0x0AC81E04},
        {"1.2.3.04", -1, 0},
        {" 1.2.3.4", -1, 0},
        {"1.2.3.4 ", -1, 0},
        {"[::1]", -1, 0},
        {"fe80::1%eth0", -1, 0},
        {"localhost", -1, 0},
    };
    for (const ParseCase &c : cases) {
        OrvaneAddress a = Orvane_parse_address(c.text);
        EXPECT_EQ(a.kind, c.kind) << '"' << c.text << '"';
        if (c.kind == 4) {
            EXPECT_EQ(a.ipv4_number, c.ipv4_number) << std::hex << c.text;
        }
    }
}

TEST(Parse, Ipv6BytesInNetworkOrder) {
    OrvaneAddress a = Orvane_parse_address("2001:db8::ff:1");
    ASSERT_EQ(a.kind, 6);
    const uint8_t want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a.ipv6_bytes[i], want[i]) << i;
}

}  // namespace
