// Building answers inside the engine: a found row (or a fixed text) into a view, a view into
// an owned result. Orvane_lookup_view and Orvane_lookup share these, so both give one answer.
#ifndef ORVANE_ENGINE_EXTRACT_H
#define ORVANE_ENGINE_EXTRACT_H

#include "engine/storage.h"
#include "orvane/orvane.h"

// Fills view from a found row: the fields in mask that the database's type holds; every
// other text ORVANE_UNAVAILABLE, every other number 0.
void Orvane_view_fill(const OrvaneDatabase *database, OrvaneRow row, FieldMask mask,
                      OrvaneView *view);

// Sets every text of view to text (static, NUL-terminated) and every number to 0.
void Orvane_view_set(OrvaneView *view, const char *text);

// A new result holding a copy of each text of view, each its own allocation. Null only when
// memory runs out.
OrvaneResult *Orvane_result_from_view(const OrvaneView *view);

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

#endif
