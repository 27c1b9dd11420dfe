// Opening a database: the header check and the words of its refusals.
#ifndef ORVANE_ENGINE_DATABASE_H
#define ORVANE_ENGINE_DATABASE_H

#include <cstddef>
#include <cstdint>

#include "orvane/orvane.h"

// Checks a header block against the size of its file. Fills database's header fields.
OrvaneOpenStatus Orvane_read_header(OrvaneDatabase *database, const uint8_t *header,
                                    uint64_t header_bytes, uint64_t file_size);

// The header check's refusal in words ("the IPv4 table ... lies past the end of the file"),
// from the values it refused, into out.
void Orvane_describe_refusal(const OrvaneDatabase *db, OrvaneOpenStatus status, uint64_t file_size,
                             char *out, size_t size);

#endif
