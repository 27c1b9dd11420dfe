#include "engine/start_tree.h"

#include <cstdlib>
#include <cstring>

#include "engine/format.h"

namespace {

inline uint64_t load_u64le(const uint8_t *p) {
    return uint64_t(Orvane_load_u32le(p + 4)) << 32 | Orvane_load_u32le(p);
}

uint64_t big_endian_u64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// Does start a lie strictly below start b? Stored least significant byte first: IPv4 (Key
// of 4 bytes) in 4 bytes, IPv6 in 16.
template <typename Key>
bool start_below(const uint8_t *a, const uint8_t *b) {
    if constexpr (sizeof(Key) == 4) {
        return Orvane_load_u32le(a) < Orvane_load_u32le(b);
    } else {
        uint64_t ah = load_u64le(a + 8), bh = load_u64le(b + 8);
        return ah != bh ? ah < bh : load_u64le(a) < load_u64le(b);
    }
}

uint32_t sample_step(uint32_t row_width) {
    // Enough rows that a window spans about four cache lines: the search then ends with a
    // few lines fetched side by side, and the samples cost at most a few percent of the table.
    uint32_t step = 4;
    while (step * row_width < 256 && step < 64) step *= 2;
    return step;
}

template <typename Key>
Key key_of(const uint8_t *start) {
    if constexpr (sizeof(Key) == 4) {
        return Orvane_load_u32le(start);
    } else {
        return load_u64le(start + 8);
    }
}

template <typename Key>
void sample(OrvaneTreeBuilder *b, uint64_t loaded) {
    const OrvaneTableShape t = b->table;
    Key *level0 = static_cast<Key *>(b->tree.keys) + b->tree.offset[0];
    uint32_t mask = b->tree.step - 1;  // a power of two
    int shift = __builtin_ctz(b->tree.step);
    // Row n is checked against the start after it (row n + 1's, or the closing start), so it
    // waits until those bytes are loaded too.
    uint64_t rows_loaded = 0;
    if (loaded >= t.first_row + t.row_width + t.start_width) {
        rows_loaded = (loaded - t.first_row - t.start_width) / t.row_width;  // rows n + 1 in place
    }
    uint32_t end = rows_loaded < t.count ? uint32_t(rows_loaded) : t.count;
    uint32_t n = b->next;
    const uint8_t *row = b->image + t.first_row + uint64_t(n) * t.row_width;
    for (; n < end; ++n, row += t.row_width) {
        if (!start_below<Key>(row, row + t.row_width)) {
            b->failed = true;
            return;
        }
        if ((n & mask) == 0) level0[n >> shift] = key_of<Key>(row);
    }
    b->next = n;
}

template <typename Key>
void upper_levels(OrvaneStartTree *tree) {
    Key *keys = static_cast<Key *>(tree->keys);
    for (int l = 1; l < tree->levels; ++l) {
        const Key *below = keys + tree->offset[l - 1];
        Key *level = keys + tree->offset[l];
        for (uint32_t i = 0; i < tree->size[l]; ++i) {
            level[i] = below[size_t(i) * ORVANE_TREE_FANOUT];
        }
    }
}

// How many of a node's 16 keys lie at or below x (Strict: below x), four or two keys at a
// time (GCC and clang vector extensions; a comparison gives all ones in each lane that holds).
typedef uint32_t Keys4 __attribute__((vector_size(16)));
typedef uint64_t Keys2 __attribute__((vector_size(16)));

template <bool Strict>
unsigned count_below(const uint32_t *node, uint32_t x) {
    Keys4 xs = Keys4{} + x, sum = {};
    for (int i = 0; i < ORVANE_TREE_FANOUT; i += 4) {
        Keys4 k;
        std::memcpy(&k, node + i, sizeof k);
        sum += Strict ? Keys4(k < xs) : Keys4(k <= xs);
    }
    return unsigned(0u - (sum[0] + sum[1] + sum[2] + sum[3]));
}

template <bool Strict>
unsigned count_below(const uint64_t *node, uint64_t x) {
    Keys2 xs = Keys2{} + x, sum = {};
    for (int i = 0; i < ORVANE_TREE_FANOUT; i += 2) {
        Keys2 k;
        std::memcpy(&k, node + i, sizeof k);
        sum += Strict ? Keys2(k < xs) : Keys2(k <= xs);
    }
    return unsigned(uint64_t(0) - (sum[0] + sum[1]));
}

// The last key at or below x (Strict: below x) in level 0; -1 when there is none.
template <typename Key, bool Strict>
int64_t descend(const OrvaneStartTree *tree, Key x) {
    const Key *keys = static_cast<const Key *>(tree->keys);
    uint64_t pos = 0;
    for (int l = tree->levels - 1; l >= 0; --l) {
        unsigned below = count_below<Strict>(keys + tree->offset[l] + pos * ORVANE_TREE_FANOUT, x);
        // Below the top a node's first key is its parent's key, which is at or below x.
        if (below == 0) return -1;
        pos = pos * ORVANE_TREE_FANOUT + below - 1;
        // The padding holds the largest key, which x may equal.
        if (pos >= tree->size[l]) pos = tree->size[l] - 1;
    }
    return int64_t(pos);
}

template <typename Key>
bool window(const OrvaneStartTree *tree, Key x, uint32_t *first, uint32_t *last) {
    int64_t at = descend<Key, false>(tree, x);
    if (at < 0) return false;
    uint64_t next = uint64_t(at) + 1;
    *last = next < tree->size[0] ? uint32_t(next * tree->step - 1) : tree->count - 1;
    // A truncated IPv6 key equal to x does not tell whether that sample's start lies at or
    // above the address: begin at the last sample strictly below instead.
    int64_t from = at;
    if (sizeof(Key) == 8 && static_cast<const Key *>(tree->keys)[tree->offset[0] + at] == x) {
        from = descend<Key, true>(tree, x);
        if (from < 0) from = 0;
    }
    *first = uint32_t(uint64_t(from) * tree->step);
    return true;
}

}  // namespace

void Orvane_tree_builder_begin(OrvaneTreeBuilder *builder, const uint8_t *image, uint64_t size,
                               OrvaneTableShape table) {
    *builder = OrvaneTreeBuilder{};
    builder->table = table;
    builder->image = image;
    builder->failed = true;
    if (table.count == 0 || (table.start_width != 4 && table.start_width != 16)) return;
    // The rows and the closing start must lie inside the image (opening checked it; this
    // keeps the tree from trusting a handle built otherwise).
    uint64_t end = table.first_row + (uint64_t(table.count) + 1) * table.row_width;
    if (table.first_row > size || end > size) return;

    OrvaneStartTree &t = builder->tree;
    t.key_width = table.start_width == 4 ? 4 : 8;
    t.count = table.count;
    t.step = sample_step(table.row_width);
    uint64_t keys = (uint64_t(table.count) + t.step - 1) / t.step;
    uint64_t total = 0;
    for (;;) {
        t.size[t.levels] = uint32_t(keys);
        t.offset[t.levels] = total;
        total += (keys + ORVANE_TREE_FANOUT - 1) / ORVANE_TREE_FANOUT * ORVANE_TREE_FANOUT;
        ++t.levels;
        if (keys <= uint64_t(ORVANE_TREE_FANOUT) || t.levels == ORVANE_TREE_MAX_LEVELS) break;
        keys = (keys + ORVANE_TREE_FANOUT - 1) / ORVANE_TREE_FANOUT;
    }
    if (keys > uint64_t(ORVANE_TREE_FANOUT)) return;
    t.bytes = size_t(total) * t.key_width;
    t.keys = std::malloc(t.bytes);
    if (t.keys == nullptr) return;
    // The largest key, so that the padding of each level sorts last.
    std::memset(t.keys, 0xFF, t.bytes);
    builder->failed = false;
}

void Orvane_tree_builder_feed(OrvaneTreeBuilder *builder, uint64_t loaded) {
    if (builder->failed) return;
    if (builder->tree.key_width == 4) {
        sample<uint32_t>(builder, loaded);
    } else {
        sample<uint64_t>(builder, loaded);
    }
}

void Orvane_tree_builder_finish(OrvaneTreeBuilder *builder, OrvaneStartTree *tree) {
    *tree = OrvaneStartTree{};
    if (builder->failed || builder->next != builder->table.count) {
        Orvane_start_tree_free(&builder->tree);
        return;
    }
    if (builder->tree.key_width == 4) {
        upper_levels<uint32_t>(&builder->tree);
    } else {
        upper_levels<uint64_t>(&builder->tree);
    }
    *tree = builder->tree;
    builder->tree = OrvaneStartTree{};
}

void Orvane_start_tree_free(OrvaneStartTree *tree) {
    std::free(tree->keys);
    *tree = OrvaneStartTree{};
}

bool Orvane_start_tree_window(const OrvaneStartTree *tree, const uint8_t *address, uint32_t *first,
                              uint32_t *last) {
    if (tree->key_width == 4) {
        uint32_t x = uint32_t(address[0]) << 24 | uint32_t(address[1]) << 16 |
                     uint32_t(address[2]) << 8 | address[3];
        return window<uint32_t>(tree, x, first, last);
    }
    return window<uint64_t>(tree, big_endian_u64(address), first, last);
}
