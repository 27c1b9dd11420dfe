// What an open database can tell about itself beyond its header: where it reads from, the
// identity of its file, its memory image, and which fields its type holds. Callers read an
// open database through here and through the header values of OrvaneDatabase (see
// orvane/orvane.h), never through its storage fields. For pages and reports that describe a
// running configuration; nothing here is needed to answer lookups.
#ifndef ORVANE_ORVANE_FACTS_H
#define ORVANE_ORVANE_FACTS_H

#include <stdbool.h>
#include <stdint.h>

#include "orvane/orvane.h"
#include "orvane/orvane_api.h"

ORVANE_BEGIN_DECLS

typedef struct OrvaneTime {
    int64_t seconds;  // since the epoch
    int32_t nanoseconds;
} OrvaneTime;

typedef struct OrvaneDatabaseFacts {
    AccessMode access_mode;  // where lookups take the bytes from now
    uint64_t file_size;      // the size checked at opening
    // MemoryCache: the image lookups read, the same for every database that shares it (a key
    // to tell shared images apart, not to read through); null in FileIo.
    const void *image;
    // The file's modification time: as it was when the image was loaded (MemoryCache), or
    // as the open file has it now (FileIo). Zero when the file cannot be asked.
    OrvaneTime modified;
    // MemoryCache only (zero otherwise): when the image was loaded, how long reading it
    // took, and how many open databases share it, this one included.
    OrvaneTime loaded;
    uint64_t load_nanoseconds;
    unsigned image_users;
} OrvaneDatabaseFacts;

// Fills facts for database. Call it where no configuration runs at the same time (a request,
// or the configuration thread itself).
void Orvane_database_facts(const OrvaneDatabase *database, OrvaneDatabaseFacts *facts);

// Whether databases of db_type hold field (an OrvaneField, see orvane/fields.h: 0 country
// code ... 23 AS number). False for types that hold no fields (0, and 27 and above).
bool Orvane_type_holds(unsigned db_type, int field);

ORVANE_END_DECLS

#endif
