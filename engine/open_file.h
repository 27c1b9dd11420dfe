// The descriptors behind databases: opened without blocking, regular files only, and one
// descriptor shared by every database opened on the same file.
#ifndef ORVANE_ENGINE_OPEN_FILE_H
#define ORVANE_ENGINE_OPEN_FILE_H

#include <sys/stat.h>

#include <cstdint>

#include "orvane/file_identity.h"
#include "orvane/orvane.h"

// The largest file the format's 32-bit offsets address: 4 GiB.
constexpr uint64_t ORVANE_MAX_FILE_SIZE = uint64_t(1) << 32;

// A read-only descriptor of the regular file at path and its size now, or -1 with failure's
// status, system_error and reason set (nothing printed). A path already open in this process
// (same device and inode) shares its descriptor. Release it with Orvane_release_file.
int Orvane_acquire_file(const char *path, uint64_t *size, OrvaneOpenFailure *failure);

// Drops one share of file; the last one closes it.
void Orvane_release_file(int file);

// The identity of the file st describes.
OrvaneFileIdentity Orvane_identity_of_stat(const struct stat &st);

#endif
