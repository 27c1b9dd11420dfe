// Storage access inside the engine: where a database's bytes come from, bounds-checked.
#ifndef ORVANE_ENGINE_STORAGE_H
#define ORVANE_ENGINE_STORAGE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "engine/start_tree.h"
#include "orvane/file_identity.h"
#include "orvane/orvane.h"

// A loaded file, shared by the databases opened on it while it is unchanged: same device,
// inode, size and modification time. Written only while configuring, under the registry's
// lock; afterwards only read.
struct OrvaneImage {
    dev_t device;
    ino_t inode;
    uint64_t size;
    struct timespec modified;   // the file's modification time when it was loaded
    struct timespec loaded;     // wall-clock time of the load
    uint64_t load_nanoseconds;  // how long reading the file took
    uint8_t *bytes;             // size + 1 bytes: the file, and one spare byte
    unsigned users;             // databases sharing the image
    OrvaneStartTree trees[2];   // of the IPv4 and the IPv6 table (see start_tree.h)
    // What Orvane_verify_database finds in the image, checked while it was read: the pass
    // reads each row once, while the load has it in the cache.
    bool verified;
    OrvaneVerifyReport verify_report;
    OrvaneImage *next;
    // A segment's image (shared_image.cpp): bytes lie inside one mapping of the whole
    // segment, trees included, unmapped as one. Such an image is never in the registry.
    uint8_t *segment;
    uint64_t segment_length;
    bool registered;  // in the registry of images loaded while configuring
};

// The search tree of a family's table (4 or 6): null in FileIo, and for a table that has
// none (its starts do not rise, or it has no rows).
inline const OrvaneStartTree *Orvane_start_tree(const OrvaneDatabase *database, int family) {
    if (database->access_mode != MemoryCache || database->image == nullptr) return nullptr;
    const OrvaneStartTree *tree = &database->image->trees[family == 4 ? 0 : 1];
    return tree->key_width != 0 ? tree : nullptr;
}

// Bytes a database can be read from: the image's size in MemoryCache, else the file's
// size when it was checked at opening.
inline uint64_t Orvane_storage_size(const OrvaneDatabase *database) {
    return database->access_mode == MemoryCache ? database->image->size : database->file_size;
}

// The width bytes at 1-based position: a pointer into the image (MemoryCache, no copy) or
// into buffer after one positioned read (FileIo). Null when the block does not lie wholly
// inside the file, or the read comes back short. buffer holds at least width bytes.
const uint8_t *Orvane_fetch(const OrvaneDatabase *database, uint64_t position, uint32_t width,
                            uint8_t *buffer);

// Drops database's share of its image (the last user frees it) and returns it to FileIo.
void Orvane_release_image(OrvaneDatabase *database);

// Makes database read from bytes, size + 1 bytes (the file's bytes and one spare byte) copied
// from the file source names, inside segment, a mapping of segment_length bytes that the
// caller made. trees: the search trees, their keys inside the segment too; null to build
// them from bytes. The mapping is the image's from here on: it is unmapped when the database
// is closed. False (the database unchanged, the mapping still the caller's) only when memory
// runs out.
bool Orvane_adopt_image(OrvaneDatabase *database, uint8_t *segment, uint64_t segment_length,
                        uint8_t *bytes, uint64_t size, const OrvaneFileIdentity &source,
                        const OrvaneStartTree *trees);

// The columns of a found row: the bytes after its range start, in the image (MemoryCache)
// or in the probe buffer the row was read into (FileIo). Every column read goes through
// Orvane_row_column, which checks it against the row's width.
struct OrvaneRow {
    const uint8_t *columns;
    uint32_t width;  // column_count * 4 - 4 bytes in both families
};

// The 4 bytes of the column that begins at byte `at` after the range start (column c is at
// 4 * (c - 2)); null when they do not lie wholly inside the row.
inline const uint8_t *Orvane_row_column(OrvaneRow row, uint32_t at) {
    return at <= row.width && row.width - at >= 4 ? row.columns + at : nullptr;
}

// One text block in FileIo: the length byte and at most 255 text bytes, one read.
constexpr uint32_t ORVANE_TEXT_BLOCK = 256;

// The length-prefixed text at 0-based file offset: in MemoryCache a pointer into the image,
// in FileIo into block after one positioned read of ORVANE_TEXT_BLOCK bytes. A text that
// would pass the end of the file, or whose read fails, is the empty text.
OrvaneText Orvane_text_at(const OrvaneDatabase *database, uint32_t offset,
                          char block[ORVANE_TEXT_BLOCK]);

// pread until count bytes arrive, end of file or an error; returns the bytes read.
size_t Orvane_pread_full(int file, uint8_t *buffer, size_t count, uint64_t offset);

#endif
