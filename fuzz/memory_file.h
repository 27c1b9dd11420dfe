// A database file that lives in memory (memfd), reachable by a path, so the fuzz targets
// hand the engine a real file without touching the disk.
#ifndef ORVANE_FUZZ_MEMORY_FILE_H
#define ORVANE_FUZZ_MEMORY_FILE_H

#include <cstddef>
#include <cstdint>

struct OrvaneFuzzFile {
    int fd;         // -1 when creation failed
    char path[40];  // /proc/self/fd/N: opening it gives a new descriptor on the same file
};

// Creates an empty memory file; false (and fd -1) when the system refuses.
bool Orvane_fuzz_file_create(OrvaneFuzzFile *file);

// Replaces the whole content with size bytes of data.
bool Orvane_fuzz_file_fill(OrvaneFuzzFile *file, const uint8_t *data, size_t size);

#endif
