// Images that the processes of a server share: a database file copied once into a named,
// read-only shared memory segment that every other process maps instead of copying the file
// again. Used to pick up a replaced database file without a restart (module/auto_reload.cpp).
#ifndef ORVANE_ENGINE_SHARED_IMAGE_H
#define ORVANE_ENGINE_SHARED_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "engine/orvane.h"

// What tells one version of a database file from another: a file replaced by a rename has
// another inode, a file rewritten in place another size or modification time.
struct OrvaneFileIdentity {
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t modified_seconds;
    int64_t modified_nanoseconds;
};

// The identity of the file at path (following links); false with errno set when it cannot be
// had.
bool Orvane_identity_of_path(const char *path, OrvaneFileIdentity *identity);
// The identity of the file a database's image was copied from, as it was when copied; false
// when the database has no image.
bool Orvane_identity_of_image(const OrvaneDatabase *database, OrvaneFileIdentity *identity);
bool Orvane_same_identity(const OrvaneFileIdentity &a, const OrvaneFileIdentity &b);

enum OrvaneSharedStatus : int {
    OrvaneSharedOk,
    OrvaneSharedMissing,     // no segment of this file yet, and loading was not asked for
    OrvaneSharedBusy,        // another process is loading this file right now
    OrvaneSharedKnownBad,    // another process found this file bad (and reported it)
    OrvaneSharedChanged,     // the file is no longer the one identity names; try again later
    OrvaneSharedCannotOpen,  // the file cannot be opened or read whole (error_number)
    OrvaneSharedRefused,     // the header is refused, as opening refuses it
    OrvaneSharedDamaged,     // the whole-file verification failed (detail)
    OrvaneSharedNoSegment,   // no segment could be made (error_number)
};

struct OrvaneSharedReport {
    OrvaneSharedStatus status;
    int error_number;    // errno for CannotOpen and NoSegment, else 0
    bool first_to_find;  // a bad file: this call found it first, so it is the one to report it
    bool made;           // Ok: this call copied the file (else it mapped another's copy)
    char detail[256];    // what the header check (Refused) or verification (Damaged) found
};

// Opens the file at path, whose identity the caller saw, as a database whose image is the
// shared segment named prefix + identity. An existing segment of ours is mapped; otherwise,
// when load is true, the file is copied into a new segment, checked like opening does and
// verified whole, its identity checked again, and only then published under that name, so a
// name never shows a half-made or unverified image. A bad file leaves a marker beside the
// segment names so that other processes neither load it again nor report it again.
// prefix is a folder and the start of a name ("/dev/shm/orvane.1234.").
// Returns the database (MemoryCache, no open file; close it with Orvane_close_database) or
// null with report saying why. Prints nothing.
OrvaneDatabase *Orvane_open_shared(const char *path, const OrvaneFileIdentity &identity,
                                   const char *prefix, bool load, OrvaneSharedReport *report);

// Makes the marker prefix + identity + "." + what unless it exists: true when this call made
// it (or markers cannot be made at all), so that of all the processes that meet one fault
// with one version of the file, one reports it.
bool Orvane_first_to_report(const char *prefix, const OrvaneFileIdentity &identity,
                            const char *what);

// Removes the name of identity's segment: processes that map it keep it, the memory goes
// with the last of them.
void Orvane_unlink_shared(const char *prefix, const OrvaneFileIdentity &identity);

// Removes every segment and marker whose path begins with prefix.
void Orvane_remove_shared(const char *prefix);

// Why a report failed, as a short English text without a line end, into buffer.
void Orvane_describe_shared_report(const OrvaneSharedReport &report, char *buffer, size_t size);

#endif
