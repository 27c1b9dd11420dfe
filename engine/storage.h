// Storage access inside the engine: where a database's bytes come from, bounds-checked.
#ifndef ORVANE_ENGINE_STORAGE_H
#define ORVANE_ENGINE_STORAGE_H

#include <cstddef>
#include <cstdint>

#include "engine/orvane.h"
#include "engine/shared_image.h"

// Bytes a database can be read from: the image's size in MemoryCache, else the file's
// size when it was checked at opening.
uint64_t Orvane_storage_size(const OrvaneDatabase *database);

// The width bytes at 1-based position: a pointer into the image (MemoryCache, no copy) or
// into buffer after one positioned read (FileIo). Null when the block does not lie wholly
// inside the file, or the read comes back short. buffer holds at least width bytes.
const uint8_t *Orvane_fetch(const OrvaneDatabase *database, uint64_t position, uint32_t width,
                            uint8_t *buffer);

// Drops database's share of its image (the last user frees it) and returns it to FileIo.
void Orvane_release_image(OrvaneDatabase *database);

// Makes database read from bytes, a mapping of size + 1 bytes that the caller made and filled
// (the file's bytes and one spare byte), copied from the file source names. The mapping is
// the image's from here on: it is unmapped when the last database using it is closed. False
// (the database unchanged, the mapping still the caller's) only when memory runs out.
bool Orvane_adopt_image(OrvaneDatabase *database, uint8_t *bytes, uint64_t size,
                        const OrvaneFileIdentity &source);

// pread until count bytes arrive, end of file or an error; returns the bytes read.
size_t Orvane_pread_full(int file, uint8_t *buffer, size_t count, uint64_t offset);

#endif
