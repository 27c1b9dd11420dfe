// Shared images: one copy of a database file in memory for all the processes of a server.
//
// The first process that wants a new version of the file copies it into a file in a memory
// file system (/dev/shm), named after the server and the identity of the file version
// (device, inode, size, modification time), and publishes it under that name only when it is
// whole and verified: it fills "NAME.part" under an exclusive lock (flock, which the kernel
// drops if the process dies, so a half-made part is simply made again), makes it read-only
// and hard-links it to NAME, which no other process can have made meanwhile. Every other
// process that sees the same version maps NAME read-only, so all of them share its pages.
// The image never maps the database file itself: a file rewritten in place cannot shrink
// under a reader (no SIGBUS) nor change its rows while they are read.
//
// A name is trusted only when it is a regular file of our own user that nobody can write.
// A version found bad gets a marker "NAME.bad" made with O_EXCL: its maker reports the
// fault, the others neither report nor load it again. Names stay while the version may still
// be wanted by a process starting later; the module removes them when it moves on and when
// the server stops.
#include "engine/shared_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/database.h"
#include "engine/storage.h"

namespace {

constexpr size_t NAME_SIZE = 4096;

OrvaneFileIdentity identity_of(const struct stat &st) {
    return OrvaneFileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                              int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

// prefix + the identity + suffix; false when it does not fit.
bool segment_name(char *name, const char *prefix, const OrvaneFileIdentity &id,
                  const char *suffix) {
    int n = std::snprintf(name, NAME_SIZE, "%s%llx.%llx.%llx.%llx.%09lld%s", prefix,
                          (unsigned long long)id.device, (unsigned long long)id.inode,
                          (unsigned long long)id.size, (unsigned long long)id.modified_seconds,
                          (long long)id.modified_nanoseconds, suffix);
    return n > 0 && size_t(n) < NAME_SIZE;
}

// A name made by a process of ours: our own regular file, and nobody but its owner may write
// it (a segment: not even the owner).
bool ours(const struct stat &st, mode_t forbidden) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & forbidden) == 0;
}

bool marker_exists(const char *name) {
    struct stat st;
    return lstat(name, &st) == 0 && ours(st, S_IWGRP | S_IWOTH);
}

// Makes the marker; true when this call made it. A marker that cannot be made at all leaves
// every process to report for itself, rather than none.
bool make_marker(const char *name) {
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0) return errno != EEXIST;
    close(fd);
    return true;
}

uint64_t segment_length(const OrvaneFileIdentity &id) {
    return id.size + 1;
}

// The published segment of id, mapped read-only; null when there is none of ours.
uint8_t *map_segment(const char *name, const OrvaneFileIdentity &id) {
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    void *p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && ours(st, S_IWUSR | S_IWGRP | S_IWOTH) &&
        uint64_t(st.st_size) == segment_length(id)) {
        p = mmap(nullptr, segment_length(id), PROT_READ, MAP_SHARED, fd, 0);
    }
    close(fd);
    return p != MAP_FAILED ? static_cast<uint8_t *>(p) : nullptr;
}

// A database over a mapped segment; null when the header is refused (status says why) or
// memory runs out. On null the mapping is still the caller's.
OrvaneDatabase *database_over(uint8_t *bytes, const OrvaneFileIdentity &id,
                              OrvaneOpenStatus *status, OrvaneSharedReport *report) {
    auto *db = static_cast<OrvaneDatabase *>(std::calloc(1, sizeof(OrvaneDatabase)));
    if (db == nullptr) {
        *status = OrvaneOpenNoMemory;
        return nullptr;
    }
    db->file = -1;  // everything is read from the image
    db->file_size = id.size;
    db->access_mode = FileIo;
    *status = Orvane_read_header(db, bytes, id.size, id.size);
    if (*status != OrvaneOpenOk) {
        Orvane_describe_refusal(db, *status, id.size, report->detail, sizeof report->detail);
    } else if (!Orvane_adopt_image(db, bytes, id.size, id)) {
        *status = OrvaneOpenNoMemory;
    }
    if (*status != OrvaneOpenOk) {
        std::free(db);
        return nullptr;
    }
    return db;
}

OrvaneDatabase *fail(OrvaneSharedReport *report, OrvaneSharedStatus status, int error_number) {
    report->status = status;
    report->error_number = error_number;
    return nullptr;
}

// Is the file at path still the version id names, through source (open on it)?
bool unchanged(int source, const char *path, const OrvaneFileIdentity &id) {
    struct stat st;
    OrvaneFileIdentity now;
    if (fstat(source, &st) != 0 || !Orvane_same_identity(identity_of(st), id)) return false;
    return Orvane_identity_of_path(path, &now) && Orvane_same_identity(now, id);
}

uint64_t nanoseconds_since(const struct timespec &start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec - start.tv_sec) * 1000000000u + uint64_t(now.tv_nsec) -
           uint64_t(start.tv_nsec);
}

// Copies the file at path into the locked part file and checks the copy. The database over
// the copy, or null with report filled (status NoSegment, CannotOpen, Changed, Refused,
// Damaged). On success the mapping belongs to the database.
OrvaneDatabase *fill_part(int part, const char *path, const OrvaneFileIdentity &id,
                          OrvaneSharedReport *report) {
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    int source = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) return fail(report, OrvaneSharedCannotOpen, errno);
    struct stat st;
    if (fstat(source, &st) != 0 || !Orvane_same_identity(identity_of(st), id)) {
        close(source);
        return fail(report, OrvaneSharedChanged, 0);
    }
    uint64_t length = segment_length(id);
    // Reserved before it is mapped: a memory file system that runs full while a mapping is
    // written kills the writer with SIGBUS, a reservation just fails.
    int error = ftruncate(part, 0) == 0 ? posix_fallocate(part, 0, off_t(length)) : errno;
    if (error != 0) {
        close(source);
        return fail(report, OrvaneSharedNoSegment, error);
    }
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, part, 0);
    if (p == MAP_FAILED) {
        error = errno;
        close(source);
        return fail(report, OrvaneSharedNoSegment, error);
    }
    auto *bytes = static_cast<uint8_t *>(p);
    size_t got = Orvane_pread_full(source, bytes, id.size, 0);
    int read_error = errno;
    bytes[id.size] = 0;
    // A copy taken while the file was rewritten may hold parts of two versions; the identity
    // seen before and after the copy tells.
    bool same = unchanged(source, path, id);
    close(source);
    mprotect(p, length, PROT_READ);

    OrvaneOpenStatus status = OrvaneOpenOk;
    OrvaneDatabase *db = nullptr;
    if (!same) {
        fail(report, OrvaneSharedChanged, 0);
    } else if (got != id.size) {
        fail(report, OrvaneSharedCannotOpen, read_error != 0 ? read_error : EIO);
    } else if ((db = database_over(bytes, id, &status, report)) == nullptr) {
        fail(report, status == OrvaneOpenNoMemory ? OrvaneSharedNoSegment : OrvaneSharedRefused,
             status == OrvaneOpenNoMemory ? ENOMEM : 0);
    } else {
        OrvaneVerifyReport verify;
        if (Orvane_verify_database(db, &verify) != 0) {
            Orvane_describe_verify_report(&verify, report->detail, sizeof report->detail);
            Orvane_close_database(db);  // unmaps the copy
            return fail(report, OrvaneSharedDamaged, 0);
        }
        // The copy, its checks and the verification.
        db->image->load_nanoseconds = nanoseconds_since(started);
    }
    if (db == nullptr) munmap(p, length);
    return db;
}

}  // namespace

bool Orvane_identity_of_path(const char *path, OrvaneFileIdentity *identity) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return false;
    *identity = identity_of(st);
    return true;
}

bool Orvane_same_identity(const OrvaneFileIdentity &a, const OrvaneFileIdentity &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_seconds == b.modified_seconds &&
           a.modified_nanoseconds == b.modified_nanoseconds;
}

OrvaneDatabase *Orvane_open_shared(const char *path, const OrvaneFileIdentity &identity,
                                   const char *prefix, bool load, OrvaneSharedReport *report) {
    *report = OrvaneSharedReport{};
    char name[NAME_SIZE], part_name[NAME_SIZE], bad_name[NAME_SIZE];
    if (!segment_name(name, prefix, identity, "") ||
        !segment_name(part_name, prefix, identity, ".part") ||
        !segment_name(bad_name, prefix, identity, ".bad")) {
        return fail(report, OrvaneSharedNoSegment, ENAMETOOLONG);
    }
    // Made by another process already?
    OrvaneOpenStatus status;
    if (uint8_t *bytes = map_segment(name, identity)) {
        OrvaneDatabase *db = database_over(bytes, identity, &status, report);
        if (db != nullptr) return db;
        munmap(bytes, segment_length(identity));
        return fail(report, OrvaneSharedRefused, 0);
    }
    if (marker_exists(bad_name)) return fail(report, OrvaneSharedKnownBad, 0);
    if (!load) return fail(report, OrvaneSharedMissing, 0);

    int part = open(part_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (part < 0) return fail(report, OrvaneSharedNoSegment, errno);
    struct stat st;
    if (fstat(part, &st) != 0 || !ours(st, S_IWGRP | S_IWOTH) || st.st_nlink != 1) {
        close(part);
        return fail(report, OrvaneSharedNoSegment, EPERM);
    }
    if (flock(part, LOCK_EX | LOCK_NB) != 0) {
        close(part);
        return fail(report, OrvaneSharedBusy, 0);
    }
    // The lock's last holder may have finished (or condemned the file) meanwhile.
    OrvaneDatabase *db = nullptr;
    if (uint8_t *bytes = map_segment(name, identity)) {
        db = database_over(bytes, identity, &status, report);
        if (db == nullptr) {
            munmap(bytes, segment_length(identity));
            fail(report, OrvaneSharedRefused, 0);
        }
    } else if (marker_exists(bad_name)) {
        fail(report, OrvaneSharedKnownBad, 0);
    } else {
        db = fill_part(part, path, identity, report);
        report->made = db != nullptr;
        // A version that cannot be had is not tried again by anyone; Changed is retried.
        bool bad = db == nullptr && report->status != OrvaneSharedChanged;
        if (bad) report->first_to_find = make_marker(bad_name);
        // Read-only before it gets its name: from then on no process can change it.
        // Unpublished (a failed link), the copy stays this process's own and the others
        // make theirs.
        bool published = db != nullptr && fchmod(part, 0444) == 0 && link(part_name, name) == 0;
        (void)published;
    }
    unlink(part_name);
    close(part);  // and with it the lock
    if (db != nullptr) report->status = OrvaneSharedOk;
    return db;
}

bool Orvane_first_to_report(const char *prefix, const OrvaneFileIdentity &identity,
                            const char *what) {
    char name[NAME_SIZE], suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%s", what);
    return !segment_name(name, prefix, identity, suffix) || make_marker(name);
}

void Orvane_unlink_shared(const char *prefix, const OrvaneFileIdentity &identity) {
    char name[NAME_SIZE];
    if (segment_name(name, prefix, identity, "")) unlink(name);
}

void Orvane_remove_shared(const char *prefix) {
    const char *slash = std::strrchr(prefix, '/');
    if (slash == nullptr || slash[1] == '\0') return;  // never a whole folder
    char folder[NAME_SIZE];
    size_t folder_length = size_t(slash - prefix);
    if (folder_length + 1 >= NAME_SIZE) return;
    std::memcpy(folder, prefix, folder_length);
    folder[folder_length] = '\0';
    const char *start = slash + 1;
    size_t start_length = std::strlen(start);

    DIR *dir = opendir(folder_length > 0 ? folder : "/");
    if (dir == nullptr) return;
    while (struct dirent *entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, start, start_length) == 0) {
            unlinkat(dirfd(dir), entry->d_name, 0);
        }
    }
    closedir(dir);
}

void Orvane_describe_shared_report(const OrvaneSharedReport &report, char *buffer, size_t size) {
    // In the order of OrvaneSharedStatus.
    static const char *const texts[] = {
        "loaded",
        "not loaded yet",
        "being loaded by another process",
        "found bad by another process",
        "changed while it was read",
        "cannot be read",
        "is refused",
        "is damaged",
        "cannot be copied into shared memory",
    };
    const char *text = texts[report.status];
    if (report.detail[0] != '\0') {
        std::snprintf(buffer, size, "%s: %s", text, report.detail);
    } else if (report.error_number != 0) {
        std::snprintf(buffer, size, "%s: %s", text, std::strerror(report.error_number));
    } else {
        std::snprintf(buffer, size, "%s", text);
    }
}
