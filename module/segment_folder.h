// The folder where the server's parent keeps the segments of OrvaneAutoReload (its own,
// under an unpredictable name, that no other user may write), the segments' names in it,
// and the words that describe a version in the log.
#ifndef ORVANE_MODULE_SEGMENT_FOLDER_H
#define ORVANE_MODULE_SEGMENT_FOLDER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// clang-format off
#include "httpd.h"
// clang-format on

#include "orvane/file_identity.h"

struct OrvaneSegmentFolder {
    pid_t maker;
    bool made;
    char prefix[64];  // orvane.KEY.
    char path[128];
};

// The segment folder of the configuration whose pool is pconf: named now, once an earlier
// server of the same configuration killed before it could remove its own is cleared away,
// and removed with all in it when pconf is cleaned up (by the parent that named it alone).
// The name is fixed before the children are forked, so that they know it whenever the
// folder is made.
OrvaneSegmentFolder *Orvane_name_segment_folder(apr_pool_t *pconf, apr_pool_t *temporary);

// Makes the folder; true when it is there, else false with *error set (an errno). may_rename
// (before the children are forked) lets a name found taken be replaced by another. Uses no
// pool and takes no lock, so the parent's checking thread may call it.
bool Orvane_make_segment_folder(OrvaneSegmentFolder *folder, bool may_rename, int *error);

// The segment of version number of the file of index into buffer: FOLDER/INDEX.NUMBER,
// always inside the folder whatever the number.
void Orvane_segment_name(const OrvaneSegmentFolder *folder, int index, uint64_t number,
                         char *buffer, size_t size);

// "N bytes, modified DATE" into buffer.
void Orvane_describe_identity(const OrvaneFileIdentity *id, char *buffer, size_t size);

// Is error (an errno) the machine's state rather than a fault of a file or a setting: no
// space, no inode, no memory, too many open files? Such a refusal is tried again later.
bool Orvane_machine_state(int error);

#endif
