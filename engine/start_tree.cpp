#include "engine/start_tree.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/format.h"
#include "engine/huge_pages.h"

namespace {

inline uint64_t load_u64le(const uint8_t *p) {
    return uint64_t(Orvane_load_u32le(p + 4)) << 32 | Orvane_load_u32le(p);
}

uint64_t big_endian_u64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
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

uint32_t sample_step(uint32_t row_width, uint32_t key_width) {
    // As few rows per sample as keep the samples within 1/32 of the table: a window of wide
    // rows is then one or two rows (the rows' own lines and hardly more), one of narrow rows
    // a line or two, and the tree a few percent of the image.
    uint32_t step = 1;
    while (step * row_width < 32 * key_width && step < 64) step *= 2;
    return step;
}

// Keys of a large tree get memory of their own in huge pages where the system gives them
// (transparent huge pages on madvise): a lookup's descent then costs no TLB miss per level.
// Keys above a few pages get a mapping of their own too; those of a small tree come from
// the heap, moved up to a line's start (the heap's own block address kept in the word before
// them): a node of 16 keys is one or two whole cache lines only from there on.
constexpr size_t HUGE_PAGE = ORVANE_HUGE_PAGE;
constexpr size_t MAPPED_KEYS = size_t(64) << 10;
constexpr size_t LINE = 64;

size_t keys_length(size_t bytes) {
    size_t unit = bytes < HUGE_PAGE / 2 ? size_t(4096) : HUGE_PAGE;
    return (bytes + unit - 1) / unit * unit;
}

// The memory a tree's root takes: the root of a tree in huge pages gets one too, however small
// (an IPv4 root of 2^16 + 1 words, a quarter of a megabyte read at one random word a lookup,
// would otherwise cost a TLB miss on most lookups of a large table).
size_t root_allocation(const OrvaneStartTree *tree, size_t root_bytes) {
    return tree->bytes >= HUGE_PAGE / 2 && root_bytes < HUGE_PAGE / 2 ? HUGE_PAGE / 2 : root_bytes;
}

void *allocate_keys(size_t bytes) {
    if (bytes < MAPPED_KEYS) {
        void *block = std::malloc(bytes + LINE + sizeof(void *));
        if (block == nullptr) return nullptr;
        uintptr_t at =
            (reinterpret_cast<uintptr_t>(block) + sizeof(void *) + LINE - 1) & ~uintptr_t(LINE - 1);
        reinterpret_cast<void **>(at)[-1] = block;
        return reinterpret_cast<void *>(at);
    }
    size_t length = keys_length(bytes);
    void *p = Orvane_map_fresh_pages(length);
    return p == MAP_FAILED ? nullptr : p;
}

void free_keys(void *keys, size_t bytes) {
    if (keys == nullptr) return;
    if (bytes < MAPPED_KEYS) {
        std::free(static_cast<void **>(keys)[-1]);
    } else {
        munmap(keys, keys_length(bytes));
    }
}

// The index block (top 16 bits) of a stored start, and of the address just below one.
template <typename Key>
uint32_t block_of(const uint8_t *start) {
    if constexpr (sizeof(Key) == 4) {
        return Orvane_load_u32le(start) >> 16;
    } else {
        return uint32_t(start[15]) << 8 | start[14];
    }
}

template <typename Key>
uint32_t block_below(const uint8_t *start) {
    bool low_zero;
    if constexpr (sizeof(Key) == 4) {
        low_zero = (Orvane_load_u32le(start) & 0xFFFF) == 0;
    } else {
        low_zero = load_u64le(start) == 0 && (load_u64le(start + 8) & 0xFFFFFFFFFFFFull) == 0;
    }
    // A start above row 0's is above 0, so a block 0 start with zero low bits is none.
    return block_of<Key>(start) - (low_zero ? 1 : 0);
}

// IPv4 keys are kept with their top bit flipped, so that the node search compares them as
// signed numbers, which the vector units compare in one instruction.
constexpr uint32_t KEY_BIAS = 0x80000000u;

template <typename Key>
Key key_of(const uint8_t *start) {
    if constexpr (sizeof(Key) == 4) {
        return Orvane_load_u32le(start) ^ KEY_BIAS;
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
    uint32_t *rows = b->rows;
    // The block the row before ended in, while its last row is still to be noted: most rows
    // lie in it whole (a block holds many rows), and need nothing noted until one leaves it.
    constexpr uint32_t none = ~uint32_t(0);
    uint32_t current = none;
    for (; n < end; ++n, row += t.row_width) {
        const uint8_t *next = row + t.row_width;
        if (!start_below<Key>(row, next)) {
            b->failed = true;
            return;
        }
        if ((n & mask) == 0) level0[n >> shift] = key_of<Key>(row);
        // Row n holds the addresses from its start to below the next: the blocks they span.
        uint32_t first = block_of<Key>(row), last = block_below<Key>(next);
        if (first == current && last == current) continue;
        if (current != none) rows[2 * current + 1] = n - 1;
        for (uint32_t block = first; block <= last; ++block) {
            if (rows[2 * block] == ORVANE_NO_ROW) rows[2 * block] = n;
            rows[2 * block + 1] = n;
        }
        current = last;
    }
    if (current != none) rows[2 * current + 1] = n - 1;
    b->next = n;
}

// Marks the blocks whose index entry names every row their addresses fall in: there the plain
// search, looking among the entry's rows, finds the row the tree finds. A block no row
// reaches is admitted too: neither search finds anything there. Without an index the plain
// search looks at the whole table.
void admit_blocks(OrvaneTreeBuilder *b) {
    OrvaneStartTree &t = b->tree;
    const OrvaneTableShape &table = b->table;
    std::memset(t.admitted, 0, sizeof t.admitted);
    bool indexed = table.index != ORVANE_NO_INDEX;
    for (uint32_t block = 0; block < ORVANE_TREE_BLOCKS; ++block) {
        uint32_t first = b->rows[2 * block], last = b->rows[2 * block + 1];
        bool admitted = true;
        if (indexed && first != ORVANE_NO_ROW) {
            const uint8_t *entry = b->image + table.index + uint64_t(block) * 8;
            uint32_t low = Orvane_load_u32le(entry), high = Orvane_load_u32le(entry + 4);
            admitted = high <= table.count && low <= first && last <= high;
        }
        if (admitted) t.admitted[block >> 6] |= uint64_t(1) << (block & 63);
    }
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

template <bool Strict>
unsigned count_below(const uint32_t *node, uint32_t x) {
    static_assert(!Strict, "IPv4 keys are whole starts: no tie needs a strict count");
    int32_t biased = int32_t(x ^ KEY_BIAS);
#if defined(__SSE2__)
    // The node's keys rise, so those above x are its last ones: one bit per key of the
    // comparison's mask, and the lowest set bit counts the keys at or below x.
    __m128i xs = _mm_set1_epi32(biased);
    const auto *v = reinterpret_cast<const __m128i *>(node);
    __m128i a = _mm_packs_epi32(_mm_cmpgt_epi32(_mm_loadu_si128(v), xs),
                                _mm_cmpgt_epi32(_mm_loadu_si128(v + 1), xs));
    __m128i b = _mm_packs_epi32(_mm_cmpgt_epi32(_mm_loadu_si128(v + 2), xs),
                                _mm_cmpgt_epi32(_mm_loadu_si128(v + 3), xs));
    unsigned above = unsigned(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    return unsigned(__builtin_ctz(above | 1u << ORVANE_TREE_FANOUT));
#else
    unsigned below = 0;
    for (int i = 0; i < ORVANE_TREE_FANOUT; ++i) below += int32_t(node[i]) <= biased;
    return below;
#endif
}

// A node of 64-bit keys (two lines) by a binary search of four steps without branches: the
// keys rise, and SSE2 has no 64-bit comparison of its own.
template <bool Strict>
unsigned count_below(const uint64_t *node, uint64_t x) {
    // The node's second line is asked for with its first: the steps below read one line
    // or the other only once the step before them is decided.
    __builtin_prefetch(node + 8);
    auto holds = [x](uint64_t key) { return Strict ? key < x : key <= x; };
    unsigned i = holds(node[7]) ? 8 : 0;
    i += holds(node[i + 3]) ? 4 : 0;
    i += holds(node[i + 1]) ? 2 : 0;
    i += holds(node[i]) ? 1 : 0;
    // Four steps tell 16 counts apart; 15 and 16 differ in the last key alone.
    return i + (i == 15 && holds(node[15]) ? 1 : 0);
}

size_t root_words4(int bits) {
    return bits > 0 ? (size_t(1) << bits) + 1 : 0;
}

// The root of an IPv4 tree: for each bucket of addresses (their top root_bits bits), the first
// sample at or above the bucket's first address. As large as the tree at most (from 2^8 to
// 2^16 buckets), so that it costs no more memory than the tree, and a lookup whose bucket
// holds at most a node's worth of samples reads one node instead of descending every level.
void build_root4(OrvaneStartTree *tree) {
    int bits = 16;
    while (bits > 8 && root_words4(bits) * 4 > tree->bytes) --bits;
    if (root_words4(bits) * 4 > tree->bytes) return;
    auto *root =
        static_cast<uint32_t *>(allocate_keys(root_allocation(tree, root_words4(bits) * 4)));
    if (root == nullptr) return;
    const auto *level0 = static_cast<const uint32_t *>(tree->keys);
    uint32_t sample = 0, buckets = uint32_t(1) << bits;
    for (uint32_t bucket = 0; bucket < buckets; ++bucket) {
        uint64_t from = uint64_t(bucket) << (32 - bits);
        while (sample < tree->size[0] && (level0[sample] ^ KEY_BIAS) < from) ++sample;
        root[bucket] = sample;
    }
    root[buckets] = tree->size[0];
    tree->root = root;
    tree->root_bits = bits;
}

// The root of an IPv6 tree. Its ranges crowd into a few /16 blocks and, inside them, into a
// few /32s, so one table over the top bits would leave the crowded buckets a full descent.
// Instead each block (the top root_bits bits) has buckets of its own, as many as it has
// samples (a power of two, at most 2^ROOT6_MAX_BITS), over the bits that follow. After a word
// that counts the words after it, word b holds block b's first bucket (shifted up by 5) and the
// number of those bits (the low 5 bits); a bucket holds the first sample at or above its first
// address, and the word after it (the next block's first bucket, or the closing word) ends it. The
// blocks are as many as keep the root within the tree's own size (from 2^8 to 2^16), and a tree too
// small for 2^8 gets none. On DB-IP's 4.4 million IPv6 ranges a lookup reads the root's two words
// and two or three nodes instead of five nodes, for a root of 3.5 MB beside the tree's 4.7.
constexpr int ROOT6_MAX_BITS = 20;
constexpr int ROOT6_LEAST_BLOCK_BITS = 8;

int bucket_bits(uint64_t samples) {
    int k = 0;
    while (k < ROOT6_MAX_BITS && (uint64_t(1) << k) < samples) ++k;
    return k;
}

void build_root6(OrvaneStartTree *tree) {
    const auto *level0 = static_cast<const uint64_t *>(tree->keys);
    uint32_t samples = tree->size[0];
    std::vector<uint32_t> in_block(ORVANE_TREE_BLOCKS, 0);
    for (uint32_t i = 0; i < samples; ++i) ++in_block[level0[i] >> 48];
    // Halving the blocks merges their samples pairwise.
    int block_bits = 16;
    uint64_t words = 0;
    for (;; --block_bits) {
        uint32_t blocks = uint32_t(1) << block_bits;
        words = blocks + 1;
        for (uint32_t b = 0; b < blocks; ++b) words += uint64_t(1) << bucket_bits(in_block[b]);
        if (words * 4 <= tree->bytes) break;
        if (block_bits == ROOT6_LEAST_BLOCK_BITS) return;
        for (uint32_t b = 0; b < blocks / 2; ++b)
            in_block[b] = in_block[2 * b] + in_block[2 * b + 1];
    }
    // The root's first word holds the count of the words after it.
    auto *memory = static_cast<uint32_t *>(allocate_keys(root_allocation(tree, (words + 1) * 4)));
    if (memory == nullptr) return;
    memory[0] = uint32_t(words);
    uint32_t *root = memory + 1;
    uint32_t blocks = uint32_t(1) << block_bits;
    uint64_t at = blocks;
    uint32_t sample = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        uint64_t block_start = uint64_t(b) << (64 - block_bits);
        int k = bucket_bits(in_block[b]);
        // The tree's bytes bound the words, which stay far below 2^27.
        root[b] = uint32_t(at) << 5 | uint32_t(k);
        for (uint64_t j = 0; j < uint64_t(1) << k; ++j) {
            uint64_t from = block_start | j << (64 - block_bits - k);
            while (sample < samples && level0[sample] < from) ++sample;
            root[at++] = sample;
        }
    }
    root[at] = samples;
    tree->root = memory;
    tree->root_bits = block_bits;
}

// The last key at or below x (Strict: below x) in level 0, descending from key pos of level
// top (at or below x) through the node below it; -1 when there is none.
template <typename Key, bool Strict>
inline __attribute__((always_inline)) int64_t descend_from(const OrvaneStartTree *tree, Key x,
                                                           int top, uint64_t pos) {
    const Key *keys = static_cast<const Key *>(tree->keys);
    for (int l = top; l >= 0; --l) {
        unsigned below = count_below<Strict>(keys + tree->offset[l] + pos * ORVANE_TREE_FANOUT, x);
        // Below the top a node's first key is its parent's key, which is at or below x.
        if (below == 0) return -1;
        pos = pos * ORVANE_TREE_FANOUT + below - 1;
        // The padding holds the largest key, which x may equal.
        if (pos >= tree->size[l]) pos = tree->size[l] - 1;
    }
    return int64_t(pos);
}

template <typename Key, bool Strict>
int64_t descend(const OrvaneStartTree *tree, Key x) {
    return descend_from<Key, Strict>(tree, x, tree->levels - 1, 0);
}

// The last sample at or below x through the root, whose bucket for x holds the samples
// [first, end) of level 0 (the one before first lies below the bucket, the one at end above
// it). The search starts at the lowest level where they span no more than a node's width of
// keys (a node read from any key on: every level has a node of padding after it), so a dense
// bucket skips the levels above, and a sparse one reads one node of level 0.
template <typename Key>
int64_t from_bucket(const OrvaneStartTree *tree, Key x, uint64_t first, uint64_t end) {
    constexpr uint64_t node = ORVANE_TREE_FANOUT;
    int level = 0;
    // Keys from first / 16^level on: the one before the bucket's first sample lies below the
    // bucket, those from the end on above it.
    while (end - first > node && level + 1 < tree->levels) {
        first /= node;
        end = (end + node - 1) / node;
        ++level;
    }
    // Keys from a multiple of a line's worth lie in whole lines (the levels start on one):
    // where those lines hold them all, they are read instead of the one more line a node
    // from first spans.
    constexpr uint64_t line = 64 / sizeof(Key);
    if (end - first / line * line <= node) first = first / line * line;
    const Key *keys = static_cast<const Key *>(tree->keys) + tree->offset[level] + first;
    int64_t at = int64_t(first) + int64_t(count_below<false>(keys, x)) - 1;
    if (at < 0) return -1;
    // The padding holds the largest key, which x may equal.
    if (at >= int64_t(tree->size[level])) at = int64_t(tree->size[level]) - 1;
    return level == 0 ? at : descend_from<Key, false>(tree, x, level - 1, uint64_t(at));
}

int64_t from_root(const OrvaneStartTree *tree, uint32_t x) {
    uint32_t bucket = x >> (32 - tree->root_bits);
    return from_bucket<uint32_t>(tree, x, tree->root[bucket], tree->root[bucket + 1]);
}

int64_t from_root(const OrvaneStartTree *tree, uint64_t x) {
    const uint32_t *root = tree->root + 1;  // after the count of its words
    int bits = tree->root_bits;
    uint32_t block = root[x >> (64 - bits)];
    // The bits after the block's, as many as the block has (none: a shift by 64 - 1).
    uint64_t bucket = (block >> 5) + ((x << bits >> 1) >> (63 - (block & 31)));
    uint32_t first = root[bucket], end = root[bucket + 1];
    // A bucket without samples needs no key: the sample before it is the last at or below x.
    if (first == end) return int64_t(first) - 1;
    return from_bucket<uint64_t>(tree, x, first, end);
}

template <typename Key>
bool window(const OrvaneStartTree *tree, Key x, uint32_t *first, uint32_t *last) {
    int64_t at = tree->root != nullptr ? from_root(tree, x) : descend<Key, false>(tree, x);
    if (at < 0) return false;
    uint64_t next = uint64_t(at) + 1;
    *last = next < tree->size[0] ? uint32_t(next * tree->step - 1) : tree->count - 1;
    // A truncated IPv6 key equal to x does not tell whether that sample's start lies at or
    // above the address: begin at the last sample strictly below instead.
    // That is the sample before unless it shares the top half too (a run of rows within one
    // /64): the key before is read from the line just read, and only such a run needs a
    // second descent.
    int64_t from = at;
    if constexpr (sizeof(Key) == 8) {
        const Key *level0 = static_cast<const Key *>(tree->keys) + tree->offset[0];
        if (level0[at] == x) {
            if (at > 0 && level0[at - 1] < x) {
                from = at - 1;
            } else {
                from = descend<Key, true>(tree, x);
                if (from < 0) from = 0;
            }
        }
    }
    *first = uint32_t(uint64_t(from) * tree->step);
    return true;
}

// The address as a stored start compares: IPv4 as its 32-bit value, IPv6 as two halves.
struct Address128 {
    uint64_t high, low;
};

inline bool at_or_below(const uint8_t *start, uint32_t x) {
    return Orvane_load_u32le(start) <= x;
}

inline bool at_or_below(const uint8_t *start, const Address128 &x) {
    uint64_t high = load_u64le(start + 8);
    return high < x.high || (high == x.high && load_u64le(start) <= x.low);
}

// The last row of [first, last] whose start lies at or below x, when the range holds x.
// Every row of the window and the start after it lie inside the image (the tree is built only
// for a table inside it).
template <typename Key, typename X>
inline __attribute__((always_inline)) bool search_window(const OrvaneStartTree *tree, Key key,
                                                         const X &x, uint32_t *row) {
    uint32_t first, last;
    if (!window<Key>(tree, key, &first, &last)) return false;
    const uint32_t width = tree->row_width;
    const uint8_t *base = tree->first_row + uint64_t(first) * width;
    uint32_t count = last - first + 1;
    if (count > 1) {
        // The window's lines side by side, before the first probe needs one of them: the
        // first three unconditionally (a prefetch past the window costs nothing and faults
        // never), a wide window's others in a loop.
        const uint8_t *end = base + uint64_t(count) * width;
        __builtin_prefetch(base);
        __builtin_prefetch(base + 64);
        __builtin_prefetch(base + 128);
        for (const uint8_t *p = base + 192; p < end; p += 64) __builtin_prefetch(p);
        while (count > 1) {
            uint32_t half = count / 2;
            if (at_or_below(base + uint64_t(half) * width, x)) {
                base += uint64_t(half) * width;
                first += half;
            }
            count -= half;
        }
    }
    if (!at_or_below(base, x) || at_or_below(base + width, x)) return false;
    // The row counted along, not divided out of base: the division's latency would hold up
    // the reads of the row's texts.
    *row = first;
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
    // keeps the tree from trusting a handle built otherwise). A search reads no more of the
    // row after the last than its start, so a table may end the file.
    uint64_t end = table.first_row + uint64_t(table.count) * table.row_width + table.start_width;
    if (table.first_row > size || end > size) return;

    OrvaneStartTree &t = builder->tree;
    t.key_width = table.start_width == 4 ? 4 : 8;
    t.count = table.count;
    t.step = sample_step(table.row_width, t.key_width);
    t.first_row = image + table.first_row;
    t.row_width = table.row_width;
    if (table.index != ORVANE_NO_INDEX &&
        (table.index > size || size - table.index < uint64_t(ORVANE_TREE_BLOCKS) * 8)) {
        return;
    }
    uint64_t keys = (uint64_t(table.count) + t.step - 1) / t.step;
    uint64_t total = 0;
    for (;;) {
        t.size[t.levels] = uint32_t(keys);
        t.offset[t.levels] = total;
        total += (keys + ORVANE_TREE_FANOUT - 1) / ORVANE_TREE_FANOUT * ORVANE_TREE_FANOUT;
        // A node read from any key on (the root's searches start anywhere) stays inside the
        // level.
        total += ORVANE_TREE_FANOUT;
        ++t.levels;
        if (keys <= uint64_t(ORVANE_TREE_FANOUT) || t.levels == ORVANE_TREE_MAX_LEVELS) break;
        keys = (keys + ORVANE_TREE_FANOUT - 1) / ORVANE_TREE_FANOUT;
    }
    if (keys > uint64_t(ORVANE_TREE_FANOUT)) return;
    t.bytes = size_t(total) * t.key_width;
    t.keys = allocate_keys(t.bytes);
    size_t row_bytes = sizeof(uint32_t) * 2 * ORVANE_TREE_BLOCKS;
    builder->rows = static_cast<uint32_t *>(std::malloc(row_bytes));
    if (t.keys == nullptr || builder->rows == nullptr) return;
    // The largest key, so that the padding of each level sorts last.
    if (t.key_width == 4) {
        auto *keys = static_cast<uint32_t *>(t.keys);
        for (uint64_t i = 0; i < total; ++i) keys[i] = ~KEY_BIAS;
    } else {
        std::memset(t.keys, 0xFF, t.bytes);
    }
    std::memset(builder->rows, 0xFF, row_bytes);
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
        std::free(builder->rows);
        builder->rows = nullptr;
        return;
    }
    admit_blocks(builder);
    std::free(builder->rows);
    builder->rows = nullptr;
    if (builder->tree.key_width == 4) {
        build_root4(&builder->tree);
    } else {
        build_root6(&builder->tree);
    }
    if (builder->tree.key_width == 4) {
        upper_levels<uint32_t>(&builder->tree);
    } else {
        upper_levels<uint64_t>(&builder->tree);
    }
    *tree = builder->tree;
    builder->tree = OrvaneStartTree{};
}

size_t Orvane_start_tree_root_bytes(const OrvaneStartTree *tree) {
    if (tree->root == nullptr) return 0;
    size_t words = tree->key_width == 4 ? root_words4(tree->root_bits) : tree->root[0] + size_t(1);
    return words * sizeof(uint32_t);
}

void Orvane_start_tree_free(OrvaneStartTree *tree) {
    free_keys(tree->keys, tree->bytes);
    free_keys(tree->root, root_allocation(tree, Orvane_start_tree_root_bytes(tree)));
    *tree = OrvaneStartTree{};
}

bool Orvane_start_tree_find4(const OrvaneStartTree *tree, uint32_t address, uint32_t *row) {
    return tree->key_width == 4 && search_window<uint32_t>(tree, address, address, row);
}

bool Orvane_start_tree_find(const OrvaneStartTree *tree, const uint8_t *address, uint32_t *row) {
    if (tree->key_width == 4) {
        uint32_t x = uint32_t(address[0]) << 24 | uint32_t(address[1]) << 16 |
                     uint32_t(address[2]) << 8 | address[3];
        return Orvane_start_tree_find4(tree, x, row);
    }
    Address128 x{big_endian_u64(address), big_endian_u64(address + 8)};
    return search_window<uint64_t>(tree, x.high, x, row);
}
