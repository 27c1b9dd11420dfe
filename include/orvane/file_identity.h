// What tells one version of a database file from another: a file replaced by a rename has
// another inode, a file rewritten in place another size or modification time. The engine
// takes it where it opens files (engine/open_file.cpp); images and segments keep the one
// they were copied from (orvane/shared_image.h).
#ifndef ORVANE_FILE_IDENTITY_H
#define ORVANE_FILE_IDENTITY_H

#include <stdbool.h>
#include <stdint.h>

#include "orvane/orvane_api.h"

ORVANE_BEGIN_DECLS

typedef struct OrvaneFileIdentity {
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t modified_seconds;
    int64_t modified_nanoseconds;
} OrvaneFileIdentity;

// The identity of the file at path (following links); false with errno set when it cannot be
// had.
bool Orvane_identity_of_path(const char *path, OrvaneFileIdentity *identity);
bool Orvane_same_identity(const OrvaneFileIdentity *a, const OrvaneFileIdentity *b);

ORVANE_END_DECLS

#endif
