// Range search inside the engine: from a parsed address to the row whose range holds it.
#ifndef ORVANE_ENGINE_SEARCH_H
#define ORVANE_ENGINE_SEARCH_H

#include <cstdint>

#include "engine/orvane.h"
#include "engine/storage.h"

// The widest probe any column_count (at most 255) can make: an IPv6 row and the next start.
constexpr uint32_t ORVANE_MAX_PROBE = 255 * 4 + 12 + 16;

// Finds the counted row whose range holds address (kind 4 or 6; 255.255.255.255 is searched
// as 255.255.255.254). buffer (ORVANE_MAX_PROBE bytes) receives the FileIo probes, and the
// found row may point into it. False when no row holds the address, and for every read a
// damaged file would send outside the file or the image.
bool Orvane_find_row(const OrvaneDatabase *database, const OrvaneAddress &address, uint8_t *buffer,
                     OrvaneRow *row);

// Range searches of one family: the found record or null.
OrvaneResult *Orvane_search_ipv4(const OrvaneDatabase *database, FieldMask mask,
                                 OrvaneAddress address);
OrvaneResult *Orvane_search_ipv6(const OrvaneDatabase *database, FieldMask mask,
                                 OrvaneAddress address);

#endif
