// Address parsing: inet_pton's texts, IPv4 first, and the three IPv6 forms that carry an
// IPv4 address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "orvane/orvane.h"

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

// IPv6 texts are read without inet_pton where they are plain hex groups; every text must
// still give inet_pton's verdict and bytes: the shapes of "::", group counts and lengths,
// case, and texts that only inet_pton may decide (an IPv4 tail, a zone, spaces).
TEST(Parse, Ipv6AsInetPton) {
    const char *const texts[] = {"::",
                                 "::1",
                                 "1::",
                                 "1::2",
                                 "a:b:c:d:e:f:1:2",
                                 "A:B:C:D:E:F:1:2",
                                 "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
                                 "1:2:3:4:5:6:7::",
                                 "::2:3:4:5:6:7:8",
                                 "1:2:3:4::5:6:7:8",
                                 "1:2:3:4:5:6:7:8:9",
                                 "1:2:3:4:5:6:7",
                                 ":::",
                                 "1:::2",
                                 "1::2::3",
                                 ":1::2",
                                 "1::2:",
                                 "1:",
                                 ":",
                                 "",
                                 "12345::",
                                 "0000:0:00:000::1",
                                 "2a00:1450:4001:80b::200e",
                                 "::ffff:1.2.3.4",
                                 "::1.2.3.4",
                                 "2001:db8::1%eth0",
                                 " ::1",
                                 "::1 ",
                                 "g::1",
                                 "2001:db8:0:0:0:0:2:1",
                                 "fe80::1:2:3:4:5:6"};
    for (const char *text : texts) {
        struct in6_addr expected;
        bool accepted = inet_pton(AF_INET6, text, &expected) == 1;
        OrvaneAddress a = Orvane_parse_address(text);
        EXPECT_EQ(a.kind != -1, accepted) << '"' << text << '"';
        if (accepted) {
            EXPECT_EQ(std::memcmp(a.ipv6_bytes, expected.s6_addr, 16), 0) << '"' << text << '"';
        }
    }
}

}  // namespace
