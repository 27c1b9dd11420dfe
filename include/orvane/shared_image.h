// Segments: a database file copied once into a read-only file of a memory file system, which
// every process of a server maps instead of holding a copy of its own. The copy carries the
// search trees its maker built, so a process that maps it reads it at once. Used to pick up
// a replaced database file without a restart (module/reload_parent.cpp).
#ifndef ORVANE_SHARED_IMAGE_H
#define ORVANE_SHARED_IMAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "orvane/file_identity.h"
#include "orvane/orvane.h"
#include "orvane/orvane_api.h"

ORVANE_BEGIN_DECLS

// The identity of the file a database's image was copied from, as it was when copied; false
// when the database has no image.
bool Orvane_identity_of_image(const OrvaneDatabase *database, OrvaneFileIdentity *identity);

typedef enum OrvaneSharedStatus ORVANE_INT_ENUM {
    OrvaneSharedOk,
    OrvaneSharedChanged,     // the file is no longer the one identity names; try again later
    OrvaneSharedCannotOpen,  // the file cannot be opened or read whole (error_number)
    OrvaneSharedRefused,     // refused before anything was copied, as opening refuses it
    OrvaneSharedDamaged,     // the whole-file verification failed (detail)
    OrvaneSharedNoSegment,   // no segment could be made (error_number)
} OrvaneSharedStatus;

typedef struct OrvaneSharedReport {
    OrvaneSharedStatus status;
    int error_number;           // errno for CannotOpen and NoSegment, else 0
    uint64_t load_nanoseconds;  // Ok: the copy, its checks and the verification
    char detail[256];           // what the checks (Refused) or verification (Damaged) found
} OrvaneSharedReport;

// Copies the file at path, whose identity the caller saw, into a new segment file at name
// (which must not exist; it belongs in a folder that only the caller's user can write). The
// file is refused before anything is copied when it is not a regular file, is larger than
// the format addresses or its header is refused as opening refuses it. The copy is checked
// like opening checks a file, verified whole and its source's identity checked again; only
// then does the file at name get its contents' description and turn read-only for everyone.
// True when the segment is made; else nothing is left at name and report says why.
// Nothing of the segment stays mapped, and nothing it maps is inherited by a child forked
// meanwhile. Takes no lock, so it may run in a thread of a process that forks.
bool Orvane_make_segment(const char *path, const OrvaneFileIdentity *identity, const char *name,
                         OrvaneSharedReport *report);

// The same from a database already loaded into memory and verified (the one a configuration
// opened): its image and its search trees are written to name, without reading the file
// again. False with errno set when it has no image or the segment cannot be written.
bool Orvane_write_segment(const OrvaneDatabase *database, const char *name);

// Lets database go of its image once Orvane_write_segment has put it in a segment: the memory
// goes back to the system with the last database using it, and database reads its file
// from then on.
void Orvane_drop_image(OrvaneDatabase *database);

// Maps the segment at name read-only as a database (MemoryCache, no open file; close it with
// Orvane_close_database). It is taken only when it is a regular file of owner that nobody
// can write, whole as its maker described it. Null with errno set otherwise.
OrvaneDatabase *Orvane_map_segment(const char *name, uid_t owner);

// The same from a descriptor open on a segment (its name may be gone), which stays the
// caller's: the mapping outlives it.
OrvaneDatabase *Orvane_map_segment_file(int file, uid_t owner);

// Why a report failed, as a short English text without a line end, into buffer.
void Orvane_describe_shared_report(const OrvaneSharedReport *report, char *buffer, size_t size);

ORVANE_END_DECLS

#endif
