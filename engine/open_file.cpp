// Opening the file of a database.
//
// - Never blocks: opening a FIFO for reading waits for a writer, so the path is looked at
//   first and anything but a regular file is refused by its kind; the open itself is
//   non-blocking, and the descriptor is checked again, in case the path changed meanwhile.
// - One descriptor per file: a server with hundreds of virtual hosts on one file would hold
//   a descriptor per host in every process, and hit the descriptor limit on a valid file.
//   Databases on the same file (device and inode) share one descriptor, counted, closed with
//   the last. Sharing is safe: every read is a pread at an explicit position, and a held
//   descriptor keeps its inode, so no other file can take its device and inode meanwhile.
#include "engine/open_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct SharedFile {
    dev_t device;
    ino_t inode;
    int file;
    unsigned users;
    SharedFile *next;
};

pthread_mutex_t files_lock = PTHREAD_MUTEX_INITIALIZER;
SharedFile *files = nullptr;

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode)) return "is a FIFO (named pipe), not a regular file";
    if (S_ISSOCK(mode)) return "is a socket, not a regular file";
    if (S_ISCHR(mode)) return "is a character device, not a regular file";
    if (S_ISBLK(mode)) return "is a block device, not a regular file";
    return "is not a regular file";
}

int fail(OrvaneOpenFailure *failure, OrvaneOpenStatus status, int system_error,
         const char *reason) {
    failure->status = status;
    failure->system_error = system_error;
    std::snprintf(failure->reason, sizeof failure->reason, "%s", reason);
    return -1;
}

int fail_errno(OrvaneOpenFailure *failure, int system_error) {
    return fail(failure, OrvaneOpenCannotOpen, system_error, std::strerror(system_error));
}

// The shared descriptor of the file st describes, with one more user; -1 when none.
// Called with files_lock held.
int share(const struct stat &st) {
    for (SharedFile *f = files; f != nullptr; f = f->next) {
        if (f->device == st.st_dev && f->inode == st.st_ino) {
            ++f->users;
            return f->file;
        }
    }
    return -1;
}

// Opens path and registers its descriptor, or shares one that a race registered first.
// Called with files_lock held.
int open_new(const char *path, OrvaneOpenFailure *failure) {
    int file = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file < 0) return fail_errno(failure, errno);
    struct stat st;
    if (fstat(file, &st) != 0) {
        int error = errno;
        close(file);
        return fail_errno(failure, error);
    }
    if (!S_ISREG(st.st_mode)) {
        close(file);
        return fail(failure, OrvaneOpenNotRegular, 0, kind_of(st.st_mode));
    }
    int shared = share(st);
    if (shared >= 0) {
        close(file);
        return shared;
    }
    auto *entry = static_cast<SharedFile *>(std::calloc(1, sizeof(SharedFile)));
    if (entry == nullptr) {
        close(file);
        return fail(failure, OrvaneOpenNoMemory, ENOMEM, "out of memory");
    }
    *entry = SharedFile{st.st_dev, st.st_ino, file, 1, files};
    files = entry;
    return file;
}

}  // namespace

void Orvane_release_file(int file) {
    if (file < 0) return;  // a database read from a segment alone: no lock taken
    pthread_mutex_lock(&files_lock);
    for (SharedFile **link = &files; *link != nullptr; link = &(*link)->next) {
        SharedFile *f = *link;
        if (f->file != file) continue;
        if (--f->users == 0) {
            *link = f->next;
            close(f->file);
            std::free(f);
        }
        break;
    }
    pthread_mutex_unlock(&files_lock);
}

int Orvane_acquire_file(const char *path, uint64_t *size, OrvaneOpenFailure *failure) {
    if (path == nullptr) return fail_errno(failure, EFAULT);
    struct stat st;
    if (stat(path, &st) != 0) return fail_errno(failure, errno);
    if (!S_ISREG(st.st_mode)) return fail(failure, OrvaneOpenNotRegular, 0, kind_of(st.st_mode));

    pthread_mutex_lock(&files_lock);
    int file = share(st);
    if (file < 0) file = open_new(path, failure);
    pthread_mutex_unlock(&files_lock);
    if (file < 0) return -1;

    // The size now, from the descriptor: a shared one may have been opened long ago.
    if (fstat(file, &st) != 0) {
        int error = errno;
        Orvane_release_file(file);
        return fail_errno(failure, error);
    }
    if (uint64_t(st.st_size) > ORVANE_MAX_FILE_SIZE) {
        Orvane_release_file(file);
        char reason[sizeof failure->reason];
        std::snprintf(reason, sizeof reason,
                      "is %" PRIu64
                      " bytes, larger than the 4 GiB that the format's 32-bit "
                      "offsets address",
                      uint64_t(st.st_size));
        return fail(failure, OrvaneOpenTooLarge, 0, reason);
    }
    *size = uint64_t(st.st_size);
    return file;
}

OrvaneFileIdentity Orvane_identity_of_stat(const struct stat &st) {
    return OrvaneFileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                              int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

bool Orvane_identity_of_path(const char *path, OrvaneFileIdentity *identity) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return false;
    *identity = Orvane_identity_of_stat(st);
    return true;
}

bool Orvane_same_identity(const OrvaneFileIdentity *a, const OrvaneFileIdentity *b) {
    return a->device == b->device && a->inode == b->inode && a->size == b->size &&
           a->modified_seconds == b->modified_seconds &&
           a->modified_nanoseconds == b->modified_nanoseconds;
}
