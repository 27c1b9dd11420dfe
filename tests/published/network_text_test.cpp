// ORVANE_NETWORK's text: CIDR exactly when the range is one prefix, else first-last, in both
// families, at every bit position of the boundary.
#include "published/network_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

OrvaneAddress address(const char *text) {
    OrvaneAddress a{};
    struct in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        a.kind = 4;
        a.ipv4_number = ntohl(v4.s_addr);
    } else {
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
        EXPECT_EQ(inet_pton(AF_INET6, text, a.ipv6_bytes), 1) << text;
        a.kind = 6;
    }
    return a;
}

// Returning std::string copies the text before buffer goes out of scope, and lets EXPECT_EQ
// compare contents, not pointers.
std::string network(const char *first, const char *last) {
    char buffer[ORVANE_NETWORK_BUFFER];
    return Orvane_format_network(OrvaneRange{address(first), address(last)}, buffer);
}

TEST(NetworkText, PrefixesAndOtherRanges) {
    const struct {
        const char *first, *last, *text;
    } cases[] = {
        {"1.2.3.0", "1.2.3.255", "1.2.3.0/24"},
        {"1.2.3.4", "1.2.3.4", "1.2.3.4/32"},
        {"0.0.0.0", "255.255.255.255", "0.0.0.0/0"},
        {"128.0.0.0", "255.255.255.255", "128.0.0.0/1"},
        {"1.2.4.0", "1.2.5.255", "1.2.4.0/23"},
        {"10.0.0.128", "10.0.0.191", "10.0.0.128/26"},
        {"100.0.20.0", "100.0.23.255", "100.0.20.0/22"},
        {"9.90.199.200", "209.10.0.1", "9.90.199.200-209.10.0.1"},
        {"1.2.3.0", "1.2.4.255", "1.2.3.0-1.2.4.255"},      // two prefixes
        {"1.2.3.1", "1.2.3.255", "1.2.3.1-1.2.3.255"},      // first not on the boundary
        {"1.2.0.0", "1.2.255.254", "1.2.0.0-1.2.255.254"},  // last not on it
        {"1.2.3.0", "1.2.3.9", "1.2.3.0-1.2.3.9"},
        {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0"},
        {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::/32"},
        {"2001:db8::", "2001:db8::7fff", "2001:db8::/113"},
        {"2001:db8::1", "2001:db8::1", "2001:db8::1/128"},
        {"2001:db8::", "2001:db8::2", "2001:db8::-2001:db8::2"},
        {"::ffff:0:0", "::ffff:ffff:ffff", "::ffff:0.0.0.0/96"},
        // The longest texts fit.
        {"1111:2222:3333:4444:5555:6666:7777:8888", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.254",
         "1111:2222:3333:4444:5555:6666:7777:8888-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
    };
    for (const auto &c : cases) EXPECT_EQ(network(c.first, c.last), c.text) << c.first;
}

TEST(NetworkText, MixedOrMissingFamiliesGiveNothing) {
    OrvaneRange mixed{address("1.2.3.0"), address("::1")};
    // Neither end is given an address here. EXPECT_STREQ also fails on a null pointer, so the
    // answer must be an empty string.
    OrvaneRange none{};
    char buffer[ORVANE_NETWORK_BUFFER];
    EXPECT_STREQ(Orvane_format_network(mixed, buffer), "");
    EXPECT_STREQ(Orvane_format_network(none, buffer), "");
}

}  // namespace
