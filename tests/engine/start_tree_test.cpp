// The search tree of a memory image: on tables of many rows, with blocks of thousands of rows
// and IPv6 starts that share their top 64 bits, MemoryCache (tree) answers exactly as FileIo
// (plain binary search) does; a table whose starts do not rise gets no tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <tuple>

#include "engine/storage.h"
#include "tests/engine/sample_database.h"

namespace {

using Address6 = std::array<uint8_t, 16>;

Address6 from_parts(uint64_t high, uint64_t low) {
    Address6 a;
    for (int i = 0; i < 8; ++i) {
        a[i] = uint8_t(high >> (56 - 8 * i));
        a[8 + i] = uint8_t(low >> (56 - 8 * i));
    }
    return a;
}

struct Generated {
    std::vector<OrvaneWriterRange> ranges;
    std::vector<std::string> addresses;  // each range's first, last and an inner address
};

std::string text4(uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." +
           std::to_string(v >> 8 & 255) + "." + std::to_string(v & 255);
}

std::string text6(const Address6 &a) {
    char out[64];
    std::snprintf(out, sizeof out, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3],
                  a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11],
                  a[12] << 8 | a[13], a[14] << 8 | a[15]);
    return out;
}

// Cut points spread over the whole space, and dense runs: 3,000 ranges inside 10.1.0.0/16
// (one index block), and for IPv6 3,000 inside 2a00::/16 and 3,000 inside one /64.
Generated generate() {
    std::mt19937_64 rng(42);
    Generated g;
    std::set<uint32_t> cuts4;
    while (cuts4.size() < 6000) cuts4.insert(uint32_t(rng()) & 0xFFFFFF00u);
    for (uint32_t i = 0; i < 3000; ++i) cuts4.insert(0x0A010000u + i * 16);
    std::vector<uint32_t> v4(cuts4.begin(), cuts4.end());
    for (size_t i = 0; i + 1 < v4.size(); i += 1 + (i % 3 == 0)) {  // some gaps between ranges
        uint32_t from = v4[i], to = v4[i + 1] - 1;
        g.ranges.push_back(Orvane_writer_ipv4_range(from, to, "r4_" + std::to_string(i)));
        for (uint32_t a : {from, to, from + uint32_t(rng() % (uint64_t(to - from) + 1))}) {
            g.addresses.push_back(text4(a));
        }
        g.addresses.push_back(text4(to + 1));
    }

    std::set<std::pair<uint64_t, uint64_t>> cuts6;
    while (cuts6.size() < 6000) cuts6.insert({(rng() | 1ull << 61) & ~(1ull << 63), 0});
    for (uint64_t i = 0; i < 3000; ++i) cuts6.insert({0x2a00000000000000ull + (i << 24), 0});
    for (uint64_t i = 0; i < 3000; ++i) cuts6.insert({0x20010db800010002ull, i << 40});
    std::vector<std::pair<uint64_t, uint64_t>> v6(cuts6.begin(), cuts6.end());
    for (size_t i = 0; i + 1 < v6.size(); i += 1 + (i % 4 == 0)) {
        Address6 from = from_parts(v6[i].first, v6[i].second);
        // The address just below the next cut.
        uint64_t high = v6[i + 1].first, low = v6[i + 1].second;
        if (low-- == 0) --high;
        Address6 to = from_parts(high, low);
        g.ranges.push_back(Orvane_writer_ipv6_range(from, to, "r6_" + std::to_string(i)));
        Address6 inner = from;
        inner[15] ^= 1;
        for (const Address6 &a : {from, to, inner}) g.addresses.push_back(text6(a));
    }
    std::shuffle(g.addresses.begin(), g.addresses.end(), rng);
    return g;
}

class StartTree : public ::testing::TestWithParam<int> {};

TEST_P(StartTree, AnswersAsThePlainSearch) {
    static const Generated g = generate();
    for (bool index : {true, false}) {
        OrvaneWriterOptions options;
        options.db_type = uint8_t(GetParam());
        options.ipv4_index = options.ipv6_index = index;
        std::string path = write_database("tree.bin", options, g.ranges);
        Database file = open_in_mode(path, FileIo);
        Database memory = open_in_mode(path, MemoryCache);
        ASSERT_NE(file, nullptr);
        ASSERT_NE(memory, nullptr);
        ASSERT_NE(Orvane_start_tree(memory.get(), 4), nullptr);
        ASSERT_NE(Orvane_start_tree(memory.get(), 6), nullptr);
        EXPECT_EQ(Orvane_start_tree(file.get(), 4), nullptr);
        int found = 0;
        for (const std::string &a : g.addresses) {
            Result expected = lookup(file, a.c_str(), 0x2);
            Result got = lookup(memory, a.c_str(), 0x2);
            ASSERT_EQ(describe(got.get()), describe(expected.get())) << a << " index " << index;
            found += expected != nullptr && expected->country_long[0] == 'r';
        }
        // Nearly every address lies in a generated range (the rest in the gaps between).
        EXPECT_GT(found, int(g.addresses.size() * 3 / 4));
    }
}

// Narrow rows (type 1) sample many rows per key, wide ones (type 26) few.
INSTANTIATE_TEST_SUITE_P(Types, StartTree, ::testing::Values(1, 26));

TEST(StartTreeBuild, StartsThatDoNotRiseGetNoTree) {
    OrvaneWriterLayout layout;
    Bytes file = build_database(sample_options(3, {true, true}), sample_ranges(true), &layout);
    // IPv4 rows 1 and 2 swap their starts; the IPv6 table stays sound.
    uint64_t row1 = layout.ipv4_base - 1 + layout.ipv4_row_width;
    uint32_t start1 = get32(file, row1);
    put32(file, row1, get32(file, row1 + layout.ipv4_row_width));
    put32(file, row1 + layout.ipv4_row_width, start1);
    Database db = open_in_mode(write_scratch("unsorted.bin", file), MemoryCache);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Orvane_start_tree(db.get(), 4), nullptr);
    EXPECT_NE(Orvane_start_tree(db.get(), 6), nullptr);
}

// An IPv6 address as two halves, counted as one 128-bit number.
struct Cut {
    uint64_t high, low;
    bool operator<(const Cut &o) const { return high != o.high ? high < o.high : low < o.low; }
    Cut before() const { return low != 0 ? Cut{high, low - 1} : Cut{high - 1, ~0ull}; }
    Cut after() const { return low != ~0ull ? Cut{high, low + 1} : Cut{high + 1, 0}; }
};

// Ranges from each cut to below the next, every fifth left out (a gap row of the writer's),
// the last one up to the top address.
std::vector<OrvaneWriterRange> ranges_between(const std::set<Cut> &cuts) {
    std::vector<Cut> v(cuts.begin(), cuts.end());
    std::vector<OrvaneWriterRange> ranges;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i % 5 == 4) continue;
        Cut to = i + 1 < v.size() ? v[i + 1].before() : Cut{~0ull, ~0ull};
        ranges.push_back(Orvane_writer_ipv6_range(from_parts(v[i].high, v[i].low),
                                                  from_parts(to.high, to.low),
                                                  "r6_" + std::to_string(i)));
    }
    return ranges;
}

// Starts crowded as real IPv6 data is: thousands inside one /48 and in random /32s of one
// /16, a run sharing one top half (the tree's keys are the top halves), some spread over
// 2000::/3, and starts on the edges of blocks of every size the root may choose.
std::set<Cut> crowded_cuts() {
    std::mt19937_64 rng(7);
    std::set<Cut> cuts{{0, 0}};
    for (uint64_t i = 0; i < 2000; ++i) cuts.insert({0x2a00123456780000ull + (i << 4), 0});
    for (int i = 0; i < 2000; ++i)
        cuts.insert({0x2a00000000000000ull | (rng() & 0xFFFFFFFF0000ull), 0});
    for (uint64_t i = 0; i < 300; ++i) cuts.insert({0x2a00999900000001ull, i << 40});
    for (int i = 0; i < 1500; ++i)
        cuts.insert({(rng() & 0x1FFFFFFFFFFFFFFFull) | 1ull << 61, rng()});
    for (uint64_t block : {0x2a01ull, 0x2a02ull, 0x2b00ull, 0x2c00ull, 0x3000ull, 0xFFFFull}) {
        cuts.insert({block << 48, 0});
    }
    return cuts;
}

// The IPv6 tree, with and without its root, answers every address as the plain search: the
// edges of every range, ::, the top addresses, the first address of every /8 and /16 block and
// of each of the root's buckets, each with the one below it. Type 26 rows are wide (a sample
// every row or two), type 1 rows narrow (many a sample); a table that ends the file (one row,
// its closing start the file's last bytes) has a tree too.
TEST(StartTreeIpv6, AnswersAsThePlainSearchAtEveryEdge) {
    struct Case {
        const char *name;
        std::set<Cut> cuts;
        uint8_t db_type;
        bool rooted;  // a table large enough for a root of its own
    };
    const std::set<Cut> crowded = crowded_cuts();
    const Case cases[] = {
        {"one range over every address", {{0, 0}}, 26, false},
        {"one range inside",
         {{0, 0}, {0x2a00000000000000ull, 5}, {0x2a00000000000001ull, 0}},
         26,
         false},
        {"crowded, wide rows", crowded, 26, true},
        {"crowded, narrow rows", crowded, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OrvaneWriterRange> ranges = ranges_between(c.cuts);
        OrvaneWriterOptions options;
        options.db_type = c.db_type;
        options.ipv4_index = options.ipv6_index = true;
        std::string path = write_database("tree6.bin", options, ranges);
        Database file = open_in_mode(path, FileIo);
        Database memory = open_in_mode(path, MemoryCache);
        ASSERT_NE(file, nullptr);
        ASSERT_NE(memory, nullptr);
        const OrvaneStartTree *tree = Orvane_start_tree(memory.get(), 6);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->root != nullptr, c.rooted);

        std::vector<Cut> addresses = {{0, 0}, {0, 1}, {~0ull, ~0ull}, {~0ull, ~0ull - 1}};
        for (const Cut &cut : c.cuts) {
            addresses.push_back(cut);
            addresses.push_back(cut.after());
            if (cut.high != 0 || cut.low != 0) addresses.push_back(cut.before());
        }
        for (uint64_t block = 0; block < 0x10000; ++block) {
            Cut edge{block << 48, 0};
            if (block % 256 != 0 &&
                c.cuts.lower_bound(edge) == c.cuts.lower_bound({(block + 1) << 48, 0})) {
                continue;  // a /16 of no start: its edges are the /8's
            }
            addresses.push_back(edge);
            if (block != 0) addresses.push_back(edge.before());
        }
        if (tree->root != nullptr) {
            int bits = tree->root_bits;
            for (uint64_t b = 0; b < uint64_t(1) << bits; ++b) {
                int k = int(tree->root[b] & 31);
                for (uint64_t j : {uint64_t(1), (uint64_t(1) << k) / 2, (uint64_t(1) << k) - 1}) {
                    if (j == 0 || j >= uint64_t(1) << k) continue;
                    Cut edge{b << (64 - bits) | j << (64 - bits - k), 0};
                    addresses.push_back(edge);
                    addresses.push_back(edge.before());
                }
            }
        }
        int found = 0;
        for (const Cut &a : addresses) {
            std::string text = text6(from_parts(a.high, a.low));
            Result expected = lookup(file, text.c_str(), 0x2);
            ASSERT_EQ(describe(lookup(memory, text.c_str(), 0x2).get()), describe(expected.get()))
                << text;
            found += expected != nullptr && expected->country_long[0] == 'r';
        }
        // Most of them lie in a range (the rest in the gaps, or read as IPv4 forms).
        EXPECT_GT(found, int(addresses.size() / 2));
    }
}

// An index entry that names fewer rows than its block's addresses fall in makes the plain
// search miss those rows; the tree must then miss them too. Both families: in block 10.1/16
// and 2a00::/16 the entry's first row is moved up by two, in 10.2/16 and 2a01::/16 its last
// row points past the table.
TEST(StartTreeBuild, BlocksWhoseIndexEntryDiffersAnswerAsThePlainSearch) {
    std::vector<OrvaneWriterRange> ranges;
    for (uint32_t block : {0x0A01u, 0x0A02u, 0x0A03u}) {
        for (uint32_t i = 0; i < 40; ++i) {
            uint32_t from = block << 16 | i << 8;
            ranges.push_back(Orvane_writer_ipv4_range(from, from + 255, "v4_" + text4(from)));
        }
    }
    for (uint64_t block : {0x2a00ull, 0x2a01ull, 0x2a02ull}) {
        for (uint64_t i = 0; i < 40; ++i) {
            uint64_t high = block << 48 | i << 32;
            ranges.push_back(Orvane_writer_ipv6_range(from_parts(high, 0),
                                                      from_parts(high | 0xFFFFFFFFull, ~0ull),
                                                      "v6_" + std::to_string(i)));
        }
    }
    OrvaneWriterLayout layout;
    OrvaneWriterOptions options;
    options.db_type = 3;
    options.ipv4_index = options.ipv6_index = true;
    Bytes file = build_database(options, ranges, &layout);
    auto entry = [](uint32_t index_base, uint32_t block) {
        return uint64_t(index_base) - 1 + uint64_t(block) * 8;
    };
    for (auto [index_base, narrowed, past] :
         {std::tuple{layout.ipv4_index_base, 0x0A01u, 0x0A02u},
          std::tuple{layout.ipv6_index_base, 0x2a00u, 0x2a01u}}) {
        put32(file, entry(index_base, narrowed), get32(file, entry(index_base, narrowed)) + 2);
        put32(file, entry(index_base, past) + 4, 1000000);
    }
    std::string path = write_scratch("index-differs.bin", file);
    Database plain = open_in_mode(path, FileIo);
    Database tree = open_in_mode(path, MemoryCache);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(tree, nullptr);
    for (int family : {4, 6}) {
        const OrvaneStartTree *t = Orvane_start_tree(tree.get(), family);
        ASSERT_NE(t, nullptr);
        uint32_t narrowed = family == 4 ? 0x0A01u : 0x2a00u;
        EXPECT_FALSE(Orvane_start_tree_admits(t, narrowed));
        EXPECT_FALSE(Orvane_start_tree_admits(t, narrowed + 1));
        EXPECT_TRUE(Orvane_start_tree_admits(t, narrowed + 2));
    }
    int missed = 0;
    for (uint32_t block : {0x0A01u, 0x0A02u, 0x0A03u}) {
        for (uint32_t i = 0; i < 42; ++i) {
            std::string a = text4(block << 16 | i << 8 | 7);
            Result expected = lookup(plain, a.c_str(), 0x8);
            EXPECT_EQ(describe(lookup(tree, a.c_str(), 0x8).get()), describe(expected.get())) << a;
            missed += expected == nullptr;
        }
    }
    for (uint64_t block : {0x2a00ull, 0x2a01ull, 0x2a02ull}) {
        for (uint64_t i = 0; i < 42; ++i) {
            std::string a = text6(from_parts(block << 48 | i << 32 | 5, 9));
            Result expected = lookup(plain, a.c_str(), 0x8);
            EXPECT_EQ(describe(lookup(tree, a.c_str(), 0x8).get()), describe(expected.get())) << a;
            missed += expected == nullptr;
        }
    }
    // Per family the plain search misses the narrowed block's first two rows and the whole
    // block whose entry points past the table (the gaps after the ranges are rows of their own).
    EXPECT_EQ(missed, 2 * (2 + 42));
}

// A block whose rows span several of the load's parts of 256 KiB (12,000 wide rows in
// 10.1/16): its first and last rows are noted wherever the parts meet, so that the block is
// admitted under its entry as written and not under one that names a row fewer at either end,
// while the blocks beside it stay admitted.
TEST(StartTreeBuild, ABlockOverSeveralPartsIsAdmittedByItsWholeEntryOnly) {
    std::vector<OrvaneWriterRange> ranges;
    for (uint32_t i = 0; i < 12000; ++i) {
        uint32_t from = 0x0A010000u + i * 4;
        char name[16];
        std::snprintf(name, sizeof name, "r%u", i);
        ranges.push_back(Orvane_writer_ipv4_range(from, from + 3, name));
    }
    ranges.push_back(Orvane_writer_ipv4_range(0x0A020000u, 0x0A0200FFu, "next"));
    OrvaneWriterLayout layout;
    OrvaneWriterOptions options;
    options.db_type = 26;
    const Bytes whole = build_database(options, ranges, &layout);
    ASSERT_GT(uint64_t(layout.ipv4_count) * layout.ipv4_row_width, uint64_t(4) << 18);
    const uint64_t entry = uint64_t(layout.ipv4_index_base) - 1 + 0x0A01 * 8;
    struct Case {
        const char *name;
        uint32_t low_change, high_change;  // added to the entry's low and high row
        bool admitted;
    };
    for (const Case &c :
         {Case{"as written", 0, 0, true}, Case{"a row fewer at the end", 0, ~0u, false},
          Case{"a row fewer at the start", 1, 0, false}}) {
        SCOPED_TRACE(c.name);
        Bytes file = whole;
        put32(file, entry, get32(file, entry) + c.low_change);
        put32(file, entry + 4, get32(file, entry + 4) + c.high_change);
        Database tree = open_in_mode(write_scratch("block-over-parts.bin", file), MemoryCache);
        ASSERT_NE(tree, nullptr);
        const OrvaneStartTree *t = Orvane_start_tree(tree.get(), 4);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(Orvane_start_tree_admits(t, 0x0A01), c.admitted);
        EXPECT_TRUE(Orvane_start_tree_admits(t, 0x0A00));
        EXPECT_TRUE(Orvane_start_tree_admits(t, 0x0A02));
    }
}

}  // namespace
