// A cache-friendly copy of a row table's range starts, built when a memory image is loaded,
// so that a search costs a few cache misses instead of one per probe of a binary search over
// millions of rows.
//
// Every step-th row start (a sample) is copied into level 0; each higher level holds every
// 16th key of the level below, up to a top level of at most 16 keys. A level is read in
// nodes of 16 consecutive keys (one or two cache lines): the search counts the keys at or
// below the address in one node per level and descends, and ends at the last sample at or
// below the address; the rows between it and the next sample (a window of step rows, a few
// cache lines) are then searched as before. IPv4 keys are the whole 32-bit start, IPv6 keys
// the start's top 64 bits. A large tree also has a root: the first sample of each bucket of
// addresses, so that a lookup starts at the lowest level where its bucket's samples fit in a
// node instead of at the top.
//
// A tree is built only for a table whose starts rise strictly up to its closing start, read
// in full from the image: then the row it leads to is the one the plain search finds, and a
// file whose starts are out of order keeps the plain search (and its answers).
//
// The plain search looks only among the rows its index entry names. While the starts are
// checked, the rows each index block's addresses fall in are noted; a block whose entry
// names all of them (every block of a sound file) is marked admitted, and its lookups skip
// the index: the tree's row is then the plain search's. Only other blocks read their entry.
#ifndef ORVANE_ENGINE_START_TREE_H
#define ORVANE_ENGINE_START_TREE_H

#include <cstddef>
#include <cstdint>

constexpr int ORVANE_TREE_FANOUT = 16;
constexpr int ORVANE_TREE_MAX_LEVELS = 9;  // 2^32 rows in samples of 4, 16 keys per node

// One family's table in the image.
struct OrvaneTableShape {
    uint64_t first_row;  // 0-based image offset of row 0
    uint32_t count;
    uint32_t row_width;
    uint32_t start_width;  // 4 or 16
    uint64_t index;        // 0-based image offset of the family's index; ORVANE_NO_INDEX: none
};

constexpr uint64_t ORVANE_NO_INDEX = ~uint64_t(0);
constexpr uint32_t ORVANE_TREE_BLOCKS = 65536;  // index blocks: the address's top 16 bits

struct OrvaneStartTree {
    uint32_t key_width;  // 4 or 8; 0: no tree (the plain search serves this table)
    uint32_t count;      // rows of the table
    uint32_t step;       // rows per sample, a power of two
    int levels;
    uint32_t size[ORVANE_TREE_MAX_LEVELS];    // keys of each level, without the padding
    uint64_t offset[ORVANE_TREE_MAX_LEVELS];  // first key of each level in keys
    void *keys;                               // every level, each padded to whole nodes
    size_t bytes;
    uint64_t admitted[ORVANE_TREE_BLOCKS / 64];  // bit b: index block b needs no index read
    const uint8_t *first_row;                    // row 0 in the image
    uint32_t row_width;
    uint32_t *root;  // first samples of address buckets (start_tree.cpp); or null
    int root_bits;   // IPv4: buckets of the top root_bits bits; IPv6: blocks of them
};

// Building a tree while the image is read, part by part, so that each start is checked
// and sampled while its bytes are still in the cache: a second pass over a table of
// millions of rows would cost a good part of the load again.
struct OrvaneTreeBuilder {
    OrvaneStartTree tree;
    OrvaneTableShape table;
    const uint8_t *image;
    uint32_t next;  // the next row whose start is to be checked and sampled
    bool failed;    // no tree: starts that do not rise, a table outside the image, no memory
    // Per index block, the first and the last row its addresses fall in (rows[2b], rows[2b+1]);
    // ORVANE_NO_ROW while none was seen.
    uint32_t *rows;
};

constexpr uint32_t ORVANE_NO_ROW = ~uint32_t(0);

// Starts building the tree of table, in an image of size bytes that is about to be read.
void Orvane_tree_builder_begin(OrvaneTreeBuilder *builder, const uint8_t *image, uint64_t size,
                               OrvaneTableShape table);
// The image's first `loaded` bytes are in place: checks and samples the rows inside them.
void Orvane_tree_builder_feed(OrvaneTreeBuilder *builder, uint64_t loaded);
// Completes the tree once every row was fed; an empty tree (key_width 0) when it failed, or
// when not every row was fed.
void Orvane_tree_builder_finish(OrvaneTreeBuilder *builder, OrvaneStartTree *tree);

void Orvane_start_tree_free(OrvaneStartTree *tree);

// The bytes of a tree's root (0: none), for a copy of the tree kept elsewhere. An IPv6 root
// opens with the count of its words after the first, which a copy must be checked against.
size_t Orvane_start_tree_root_bytes(const OrvaneStartTree *tree);

// The row whose range holds the address (its start at or below the address, the next start
// above it); false when there is none. address: the 4 or 16 bytes, most significant first.
bool Orvane_start_tree_find(const OrvaneStartTree *tree, const uint8_t *address, uint32_t *row);
// The same for an IPv4 tree, the address as its 32-bit value.
bool Orvane_start_tree_find4(const OrvaneStartTree *tree, uint32_t address, uint32_t *row);

// Does the tree's row stand for the plain search's in index block (the address's top 16 bits)?
inline bool Orvane_start_tree_admits(const OrvaneStartTree *tree, uint32_t block) {
    return (tree->admitted[block >> 6] >> (block & 63) & 1) != 0;
}

#endif
