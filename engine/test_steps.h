// The lookup one step at a time, each step giving an owned answer, for the engine's unit
// tests that check one step alone: a family's search, the fields of a found row, an error
// result, one text, one 16-byte start, and the open that tells why it refused. Each is a
// thin wrapper over what Orvane_lookup_view runs (Orvane_find_row, Orvane_view_fill,
// Orvane_text_at, Orvane_load_start), so that a test of a step tests the engine's own code.
// They are built into orvane_engine_test_steps, which only the engine's tests link, and no
// engine source includes this header (tests/layout checks it).
#ifndef ORVANE_ENGINE_TEST_STEPS_H
#define ORVANE_ENGINE_TEST_STEPS_H

#include <cstdint>

#include "engine/storage.h"
#include "orvane/orvane.h"

// Range searches of one family: the found record or null.
OrvaneResult *Orvane_search_ipv4(const OrvaneDatabase *database, FieldMask mask,
                                 OrvaneAddress address);
OrvaneResult *Orvane_search_ipv6(const OrvaneDatabase *database, FieldMask mask,
                                 OrvaneAddress address);

// The owned result of a found row (Orvane_view_fill, then Orvane_result_from_view).
OrvaneResult *Orvane_extract_row(const OrvaneDatabase *database, OrvaneRow row, FieldMask mask);

// Builds the record of a found row. columns are the row's bytes after its range start (read
// in FileIo only); position is their 1-based file position (read in MemoryCache only).
// Fields not in mask, or not held by the type, get ORVANE_UNAVAILABLE or 0. Returns null
// only when memory runs out.
OrvaneResult *Orvane_extract_fields(const OrvaneDatabase *database, const uint8_t *columns,
                                    FieldMask mask, uint32_t position);

// A record whose 25 texts each hold their own copy of message and whose numbers are 0.
// Returns null only when memory runs out.
OrvaneResult *Orvane_error_result(const char *message);

// Fills destination with the 16 stored bytes in reverse order (most significant first)
// and returns it. bytes/offset name a block the caller fetched from the file (read in FileIo
// only); position is the 1-based file position of that block's first byte (read in
// MemoryCache only, from the image at position - 1 + offset; zero bytes outside the image).
uint8_t *Orvane_read_uint128(uint8_t destination[16], const OrvaneDatabase *database,
                             const uint8_t *bytes, uint32_t offset, uint32_t position);

// The length-prefixed text at 0-based file offset, as a new NUL-terminated allocation.
// A text that would pass the end of the file is returned empty; null only when memory
// runs out.
char *Orvane_read_text(const OrvaneDatabase *database, uint32_t offset);

// Orvane_open_database, also telling why it refused.
OrvaneDatabase *Orvane_open_database_status(const char *path, OrvaneOpenStatus *status);

#endif
