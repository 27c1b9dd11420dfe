// The range a lookup found the address in (Orvane_lookup_view_range): for the first and last
// address of every range the writer was given, in both families, both storage modes, with and
// without the index, the range is that range, and the addresses just outside it fall in the
// neighbouring rows; the view is the plain lookup's.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/test_support.h"

namespace {

using V6 = std::array<uint8_t, 16>;

std::string text4(uint32_t n) {
    struct in_addr a;
    a.s_addr = htonl(n);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

std::string text6(const V6 &bytes) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
}

V6 add6(V6 v, int delta) {  // delta is +1 or -1
    for (int i = 15; i >= 0; --i) {
        uint8_t before = v[i];
        v[i] = uint8_t(v[i] + delta);
        if ((delta > 0 && before != 0xFF) || (delta < 0 && before != 0x00)) break;
    }
    return v;
}

V6 bytes_of(const OrvaneAddress &a) {
    V6 v;
    std::memcpy(v.data(), a.ipv6_bytes, 16);
    return v;
}

// Sorted distinct values, paired into inclusive ranges with gaps (or none) between them.
std::vector<OrvaneWriterRange> random_ranges(std::mt19937_64 &rng, size_t pairs) {
    std::set<uint32_t> v4;
    while (v4.size() < 2 * pairs) v4.insert(uint32_t(rng() % 0xFFFFFF00u) + 1);
    std::set<V6> v6;
    while (v6.size() < 2 * pairs) {
        V6 v{0x20, 0x01, 0x0d, 0xb8};
        for (int i = 4; i < 16; ++i) v[i] = uint8_t(rng());
        if (rng() % 4 == 0) v[15] = 0;  // some ranges that are prefixes, some adjacent
        v6.insert(v);
    }
    std::vector<OrvaneWriterRange> ranges;
    std::vector<uint32_t> a(v4.begin(), v4.end());
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        ranges.push_back(Orvane_writer_ipv4_range(a[i], a[i + 1], "r4." + std::to_string(i)));
    }
    std::vector<V6> b(v6.begin(), v6.end());
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        ranges.push_back(Orvane_writer_ipv6_range(b[i], b[i + 1], "r6." + std::to_string(i)));
    }
    return ranges;
}

struct Found {
    int status;
    OrvaneRange range;
    std::string city;
};

Found find(const Database &db, const std::string &address) {
    auto view = std::make_unique<OrvaneView>();
    auto plain = std::make_unique<OrvaneView>();
    Found f{};
    f.range.first.kind = -2;  // left alone unless found
    f.status = Orvane_lookup_view_range(db.get(), address.c_str(), ORVANE_ALL_FIELDS, view.get(),
                                        &f.range);
    EXPECT_EQ(Orvane_lookup_view(db.get(), address.c_str(), ORVANE_ALL_FIELDS, plain.get()),
              f.status);
    f.city.assign(view->city.data, view->city.length);
    EXPECT_EQ(std::string(plain->city.data, plain->city.length), f.city) << address;
    return f;
}

void check_ipv4(const Database &db, const OrvaneWriterRange &r) {
    for (uint32_t at : {r.ipv4_from, r.ipv4_to}) {
        Found f = find(db, text4(at));
        ASSERT_EQ(f.status, 1) << text4(at);
        EXPECT_EQ(f.range.first.kind, 4);
        EXPECT_EQ(f.range.last.kind, 4);
        EXPECT_EQ(text4(f.range.first.ipv4_number) + "-" + text4(f.range.last.ipv4_number),
                  text4(r.ipv4_from) + "-" + text4(r.ipv4_to));
        EXPECT_EQ(f.city, r.texts[OrvaneFieldCity]);
    }
    // The rows touch: the address below the range ends the row before, the one above opens
    // the row after.
    Found below = find(db, text4(r.ipv4_from - 1));
    EXPECT_EQ(below.range.last.ipv4_number, r.ipv4_from - 1);
    Found above = find(db, text4(r.ipv4_to + 1));
    EXPECT_EQ(above.range.first.ipv4_number, r.ipv4_to + 1);
}

void check_ipv6(const Database &db, const OrvaneWriterRange &r) {
    for (const V6 &at : {r.ipv6_from, r.ipv6_to}) {
        Found f = find(db, text6(at));
        ASSERT_EQ(f.status, 1) << text6(at);
        EXPECT_EQ(f.range.first.kind, 6);
        EXPECT_EQ(f.range.last.kind, 6);
        EXPECT_EQ(text6(bytes_of(f.range.first)) + "-" + text6(bytes_of(f.range.last)),
                  text6(r.ipv6_from) + "-" + text6(r.ipv6_to));
        EXPECT_EQ(f.city, r.texts[OrvaneFieldCity]);
    }
    EXPECT_EQ(bytes_of(find(db, text6(add6(r.ipv6_from, -1))).range.last), add6(r.ipv6_from, -1));
    EXPECT_EQ(bytes_of(find(db, text6(add6(r.ipv6_to, 1))).range.first), add6(r.ipv6_to, 1));
}

TEST(Range, EdgesOfEveryRangeInEveryModeAndIndex) {
    std::mt19937_64 rng(22);
    // Enough rows for the search tree's windows to matter in MemoryCache.
    std::vector<OrvaneWriterRange> ranges = random_ranges(rng, 3000);
    for (bool index : {true, false}) {
        OrvaneWriterOptions options;
        options.db_type = 3;
        options.ipv4_index = options.ipv6_index = index;
        for_each_mode(write_database("range.bin", options, ranges),
                      [&](const Database &db, AccessMode mode) {
                          SCOPED_TRACE(testing::Message() << "index " << index << " mode " << mode);
                          for (const OrvaneWriterRange &r : ranges) {
                              if (r.family == 4) {
                                  check_ipv4(db, r);
                              } else {
                                  check_ipv6(db, r);
                              }
                          }
                      });
    }
}

TEST(Range, TopAddressesMappedFormsAndNoRange) {
    OrvaneWriterOptions options;
    options.db_type = 1;
    std::vector<OrvaneWriterRange> ranges = {
        test_range4("0.0.0.0", "1.2.3.255", "low"),
        test_range4("200.0.0.0", "255.255.255.255", "top"),
        test_range6("2001:db8::", "2001:db8::ff", "six"),
    };
    for_each_mode(
        write_database("edges.bin", options, ranges), [&](const Database &db, AccessMode) {
            struct Case {
                const char *address;
                int status;
                const char *first, *last;  // the range as text, in the table's family
            };
            const Case cases[] = {
                {"0.0.0.0", 1, "0.0.0.0", "1.2.3.255"},
                // The closing start is the top address, and the last range holds it.
                {"255.255.255.255", 1, "200.0.0.0", "255.255.255.255"},
                {"255.255.255.254", 1, "200.0.0.0", "255.255.255.255"},
                // The IPv6 forms carrying an IPv4 address answer from the IPv4 table's range.
                {"::ffff:1.2.3.4", 1, "0.0.0.0", "1.2.3.255"},
                {"2002:c800:1::1", 1, "200.0.0.0", "255.255.255.255"},
                {"2001:db8::ff", 1, "2001:db8::", "2001:db8::ff"},
                // The gap row after the last IPv6 range ends below the top address, which no
                // row holds.
                {"2001:db8::100", 1, "2001:db8::100", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
                {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, nullptr, nullptr},
                {"no address", -1, nullptr, nullptr},
            };
            for (const Case &c : cases) {
                Found f = find(db, c.address);
                EXPECT_EQ(f.status, c.status) << c.address;
                if (c.first == nullptr) {
                    EXPECT_EQ(f.range.first.kind, -2) << c.address << ": range changed";
                    continue;
                }
                auto text = [](const OrvaneAddress &a) {
                    return a.kind == 4 ? text4(a.ipv4_number) : text6(bytes_of(a));
                };
                EXPECT_EQ(text(f.range.first) + " " + text(f.range.last),
                          std::string(c.first) + " " + c.last)
                    << c.address;
            }
        });
}

}  // namespace
