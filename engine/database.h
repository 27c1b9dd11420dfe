// Opening a database: the header check, and the open that tells why it refused (for tests).
#ifndef ORVANE_ENGINE_DATABASE_H
#define ORVANE_ENGINE_DATABASE_H

#include <cstdint>

#include "engine/orvane.h"

// Checks a header block against the size of its file. Fills database's header fields.
OrvaneOpenStatus Orvane_read_header(OrvaneDatabase *database, const uint8_t *header,
                                    uint64_t header_bytes, uint64_t file_size);

// Orvane_open_database, also telling why it refused.
OrvaneDatabase *Orvane_open_database_status(const char *path, OrvaneOpenStatus *status);

#endif
