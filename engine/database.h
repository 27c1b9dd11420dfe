// Opening a database, with the reason for a refusal kept for the tests.
#ifndef ORVANE_ENGINE_DATABASE_H
#define ORVANE_ENGINE_DATABASE_H

#include <cstdint>

#include "engine/orvane.h"

enum OrvaneOpenStatus : int {
    OrvaneOpenOk,
    OrvaneOpenCannotOpen,  // open or fstat failed
    OrvaneOpenNoMemory,
    OrvaneOpenShortHeader,       // the file ends before the 35 interpreted header bytes
    OrvaneOpenBadFormatCode,     // format_code / header_byte_2 not accepted
    OrvaneOpenFewColumns,        // column_count below the type's highest column
    OrvaneOpenIpv4TableOutside,  // IPv4 rows or closing start outside the file
    OrvaneOpenIpv6TableOutside,
    OrvaneOpenIpv4IndexOutside,
    OrvaneOpenIpv6IndexOutside,
};

// Checks a header block against the size of its file. Fills database's header fields.
OrvaneOpenStatus Orvane_read_header(OrvaneDatabase *database, const uint8_t *header,
                                    uint64_t header_bytes, uint64_t file_size);

// Orvane_open_database, also telling why it refused.
OrvaneDatabase *Orvane_open_database_status(const char *path, OrvaneOpenStatus *status);

#endif
