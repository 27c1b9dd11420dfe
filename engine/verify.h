// Verifying a database while its image is read: the checks of Orvane_verify_database, fed
// part by part as the load brings the bytes in, so that every row is checked while it is
// still in the cache and the image is not read a second time.
#ifndef ORVANE_ENGINE_VERIFY_H
#define ORVANE_ENGINE_VERIFY_H

#include <cstdint>

#include "orvane/fields.h"
#include "orvane/orvane.h"

// One text column of a row: where its pointer lies after the range start, and what is added
// to the pointer (3 for the long country text).
struct OrvaneVerifyColumn {
    uint32_t at;
    uint32_t skip;
    const char *field;
};

struct OrvaneVerifyTable {
    int family;
    uint32_t base, count, row_width, start_width, index_base;
};

struct OrvaneVerifyStream {
    const uint8_t *bytes;
    uint64_t size;
    OrvaneVerifyColumn columns[OrvaneFieldCount];
    int column_count;
    OrvaneVerifyTable tables[2];
    int table_count;
    uint32_t next[2];               // per table, the next row to check
    OrvaneVerifyReport reports[2];  // per table, its first fault among its rows
};

// The checks of Orvane_verify_database over size bytes of database's file, in one pass: 0,
// or -1 with report telling the first fault.
int Orvane_verify_bytes(const OrvaneDatabase *database, const uint8_t *bytes, uint64_t size,
                        OrvaneVerifyReport *report);

// The ways the verification compares a batch of rows, as 32-bit lanes, with a limit per lane:
// whether any of the `lanes` lanes from p lies above its limit (the limits biased by 2^31).
// Way 0 is portable, way 1 takes eight lanes at a time (AVX2); null for a way the processor
// or the build lacks. The verification takes the fastest; the tests hold each to the others.
using OrvaneLanesAbove = unsigned (*)(const uint8_t *p, const uint32_t *limit, uint32_t lanes);
OrvaneLanesAbove Orvane_lanes_above_way(int way);

// The bytes at the end of a file that the check of any row may read: a text is a length byte
// and at most 255 bytes, so only a text that begins in them needs its length byte read.
constexpr uint64_t ORVANE_VERIFY_TAIL = 256;

// Starts verifying database's file as its image of size bytes is read into bytes. The image's
// last ORVANE_VERIFY_TAIL bytes (all of a smaller one) are in place already, so that every
// row is checked as soon as it is in place, wherever its texts lie.
void Orvane_verify_stream_begin(OrvaneVerifyStream *stream, const OrvaneDatabase *database,
                                const uint8_t *bytes, uint64_t size);
// The image's first `loaded` bytes are in place too: checks the rows inside them.
void Orvane_verify_stream_feed(OrvaneVerifyStream *stream, uint64_t loaded);
// Once the whole image is in place: the rest, and the first fault in the order
// Orvane_verify_database reports it (0, or -1 with report filled).
int Orvane_verify_stream_finish(OrvaneVerifyStream *stream, OrvaneVerifyReport *report);

#endif
