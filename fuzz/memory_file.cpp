/*
 * Backs a fuzz target's database with an anonymous memory file: create once, then fill before each
 * use, which overwrites the same descriptor.
 */
#include "fuzz/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool Orvane_fuzz_file_create(OrvaneFuzzFile *file) {
    file->fd = memfd_create("orvane-fuzz", MFD_CLOEXEC);
    if (file->fd < 0) return false;
    std::snprintf(file->path, sizeof file->path, "/proc/self/fd/%d", file->fd);
    return true;
}

bool Orvane_fuzz_file_fill(OrvaneFuzzFile *file, const uint8_t *data, size_t size) {
    if (ftruncate(file->fd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(file->fd, data + done, size - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes also fails; retrying it could loop forever.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}
