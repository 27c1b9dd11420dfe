// Segments: one copy of a database file in memory for all the processes of a server.
//
// A segment is a file in a memory file system, laid out as
//   the head    what the segment holds (the source's identity, the load's figures, the shape
//               of both search trees and where their parts lie), in whole pages
//   the image   the database file's bytes and one zero byte, from a page boundary
//   then        the keys and roots of both search trees, from a page boundary
// Its maker writes it while it is its own (mode 0600, a name nobody else may create in a
// folder nobody else may write), and only once the copy is whole and verified writes the
// head and makes the file read-only for everyone. A process that maps it checks that it is
// such a file (its maker's, nobody may write, as long as its head says) and reads it as it
// is: the trees are built once, by the maker, and shared like the rows.
//
// The image never maps the database file itself: a file rewritten in place cannot shrink
// under a reader (no SIGBUS) nor change its rows while they are read.
//
// The maker may be a thread of a process that forks children while it works: nothing here
// takes a lock, and the maker's own mappings are kept out of children (MADV_DONTFORK), so a
// child never holds on to a copy it did not map itself.
#include "orvane/shared_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/database.h"
#include "engine/format.h"
#include "engine/open_file.h"
#include "engine/start_tree.h"
#include "engine/storage.h"

namespace {

constexpr char MAGIC[16] = "orvane segment2";

struct SegmentHead {
    char magic[16];
    OrvaneFileIdentity identity;
    uint64_t image_at;  // the head's size in whole pages
    uint64_t length;    // of the whole segment file
    uint64_t load_nanoseconds;
    int64_t loaded_seconds;  // wall-clock time the copy was taken
    int64_t loaded_nanoseconds;
    // The trees with their pointers null: their parts lie at these offsets in the segment,
    // their first rows at first_row_at in the image.
    OrvaneStartTree trees[2];
    uint64_t keys_at[2];
    uint64_t root_at[2];
    uint64_t root_bytes[2];
    uint64_t first_row_at[2];
};

// The head keeps a tree's plain fields as they are and its three pointers (keys, root,
// first_row) as offsets: a tree that gains a field must be looked at here, so that a pointer
// never travels from the maker to another process.
static_assert(sizeof(OrvaneStartTree) == 8368, "OrvaneStartTree changed: see SegmentHead");

uint64_t round_up(uint64_t n, uint64_t page) {
    return (n + page - 1) / page * page;
}

uint64_t page_size() {
    return uint64_t(sysconf(_SC_PAGESIZE));
}

uint64_t image_offset() {
    return round_up(sizeof(SegmentHead), page_size());
}

bool fail(OrvaneSharedReport *report, OrvaneSharedStatus status, int error_number) {
    report->status = status;
    report->error_number = error_number;
    return false;
}

uint64_t nanoseconds_since(const struct timespec &start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec - start.tv_sec) * 1000000000u + uint64_t(now.tv_nsec) -
           uint64_t(start.tv_nsec);
}

size_t pwrite_full(int file, const void *data, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(file, static_cast<const uint8_t *>(data) + done, count - done,
                           off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

// A database over image bytes of id.size (+1) inside segment; null when the header is
// refused (status says why, detail in words) or memory runs out. On null the mapping is
// still the caller's.
OrvaneDatabase *database_over(uint8_t *segment, uint64_t segment_length, uint8_t *bytes,
                              const OrvaneFileIdentity &id, const OrvaneStartTree *trees,
                              OrvaneOpenStatus *status, char *detail, size_t detail_size) {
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
        if (detail != nullptr) Orvane_describe_refusal(db, *status, id.size, detail, detail_size);
    } else if (!Orvane_adopt_image(db, segment, segment_length, bytes, id.size, id, trees)) {
        *status = OrvaneOpenNoMemory;
    }
    if (*status != OrvaneOpenOk) {
        std::free(db);
        return nullptr;
    }
    return db;
}

// Is the file at path still the version id names, through source (open on it)?
bool unchanged(int source, const char *path, const OrvaneFileIdentity &id) {
    struct stat st;
    OrvaneFileIdentity now;
    if (fstat(source, &st) != 0) return false;
    OrvaneFileIdentity open_file = Orvane_identity_of_stat(st);
    return Orvane_same_identity(&open_file, &id) && Orvane_identity_of_path(path, &now) &&
           Orvane_same_identity(&now, &id);
}

// Refuses, from its descriptor and header alone, a file that opening would refuse. True when
// it may be copied.
bool may_copy(int source, const OrvaneFileIdentity &id, OrvaneSharedReport *report) {
    struct stat st;
    if (fstat(source, &st) != 0) return fail(report, OrvaneSharedCannotOpen, errno);
    OrvaneFileIdentity open_file = Orvane_identity_of_stat(st);
    if (!Orvane_same_identity(&open_file, &id)) {
        return fail(report, OrvaneSharedChanged, 0);
    }
    if (!S_ISREG(st.st_mode)) {
        std::snprintf(report->detail, sizeof report->detail, "it is not a regular file");
        return fail(report, OrvaneSharedRefused, 0);
    }
    if (id.size > ORVANE_MAX_FILE_SIZE) {
        std::snprintf(report->detail, sizeof report->detail,
                      "it is %" PRIu64
                      " bytes, larger than the 4 GiB that the format's 32-bit offsets "
                      "address",
                      id.size);
        return fail(report, OrvaneSharedRefused, 0);
    }
    uint8_t header[ORVANE_HEADER_SIZE];
    size_t got = Orvane_pread_full(source, header, sizeof header, 0);
    OrvaneDatabase probe{};
    probe.file = -1;
    OrvaneOpenStatus status = Orvane_read_header(&probe, header, got, id.size);
    if (status != OrvaneOpenOk) {
        Orvane_describe_refusal(&probe, status, id.size, report->detail, sizeof report->detail);
        return fail(report, OrvaneSharedRefused, 0);
    }
    return true;
}

// Writes at into file; false with errno set when it cannot.
bool write_part(int file, const void *data, size_t count, uint64_t at) {
    if (pwrite_full(file, data, count, at) == count) return true;
    if (errno == 0) errno = EIO;
    return false;
}

// Makes the pages of bytes [from, to) of a segment file (from a multiple of the page size),
// which is then to bytes long. Where the memory file system gives huge pages to a mapping
// that asks for them (tmpfs mounted with huge=advise; huge=within_size and huge=always give
// them to writes too), the pages are made through such a mapping, so that each process
// reading the segment needs a TLB entry per 2 MiB of it instead of per 4 KiB.
// MADV_POPULATE_WRITE fails where writing through a mapping would kill the writer with
// SIGBUS (a file system that runs full); then, and on a kernel without it, posix_fallocate
// makes the rest and tells why it cannot (ENOSPC). Returns 0 or an errno value.
int make_pages(int file, uint64_t from, uint64_t to) {
    if (ftruncate(file, off_t(to)) != 0) return errno;
#if defined(MADV_POPULATE_WRITE)
    void *p = mmap(nullptr, to - from, PROT_READ | PROT_WRITE, MAP_SHARED, file, off_t(from));
    if (p != MAP_FAILED) {
        madvise(p, to - from, MADV_HUGEPAGE);
        bool made = madvise(p, to - from, MADV_POPULATE_WRITE) == 0;
        munmap(p, to - from);
        if (made) return 0;
    }
#endif
    return posix_fallocate(file, off_t(from), off_t(to - from));
}

// Writes the trees' parts after the image and the head in front, then makes the file
// read-only. errno on false.
bool finish_segment(int file, SegmentHead *head, const uint8_t *image,
                    const OrvaneStartTree trees[2]) {
    uint64_t page = page_size();
    uint64_t at = round_up(head->image_at + head->identity.size + 1, page);
    // The trees' pages made at once, as the image's were (the file is cut to its end below).
    uint64_t room = 0;
    for (int f = 0; f < 2; ++f) {
        room += trees[f].bytes + 64 + Orvane_start_tree_root_bytes(&trees[f]) + 64;
    }
    if (int error = make_pages(file, at, at + room); error != 0) {
        errno = error;
        return false;
    }
    for (int f = 0; f < 2; ++f) {
        const OrvaneStartTree &tree = trees[f];
        head->trees[f] = tree;
        head->trees[f].keys = nullptr;
        head->trees[f].root = nullptr;
        head->trees[f].first_row = nullptr;
        head->keys_at[f] = head->root_at[f] = head->root_bytes[f] = head->first_row_at[f] = 0;
        if (tree.key_width == 0) continue;
        head->first_row_at[f] = uint64_t(tree.first_row - image);
        if (!write_part(file, tree.keys, tree.bytes, at)) return false;
        head->keys_at[f] = at;
        at = round_up(at + tree.bytes, 64);
        if (tree.root != nullptr) {
            size_t root = Orvane_start_tree_root_bytes(&tree);
            if (!write_part(file, tree.root, root, at)) return false;
            head->root_at[f] = at;
            head->root_bytes[f] = root;
            at = round_up(at + root, 64);
        }
    }
    head->length = at;
    std::memcpy(head->magic, MAGIC, sizeof MAGIC);
    if (ftruncate(file, off_t(at)) != 0 || !write_part(file, head, sizeof *head, 0)) {
        return false;
    }
    return fchmod(file, 0444) == 0;
}

// A new segment file of the caller's own at name, with room for the head and the image.
int create_segment(const char *name, uint64_t size, int *error) {
    int file = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        *error = errno;
        return -1;
    }
    // Reserved before it is mapped: a memory file system that runs full while a mapping is
    // written kills the writer with SIGBUS, a reservation just fails.
    *error = make_pages(file, 0, image_offset() + size + 1);
    if (*error != 0) {
        close(file);
        unlink(name);
        return -1;
    }
    return file;
}

// Copies, checks and verifies into the new segment file; false with report filled.
bool fill_segment(int source, int file, const char *path, const OrvaneFileIdentity &id,
                  SegmentHead *head, OrvaneSharedReport *report) {
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    uint64_t at = image_offset();
    uint64_t length = at + id.size + 1;
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (p == MAP_FAILED) return fail(report, OrvaneSharedNoSegment, errno);
    madvise(p, length, MADV_DONTFORK);
    auto *segment = static_cast<uint8_t *>(p);
    uint8_t *bytes = segment + at;
    size_t got = Orvane_pread_full(source, bytes, id.size, 0);
    int read_error = errno;
    bytes[id.size] = 0;
    // A copy taken while the file was rewritten may hold parts of two versions; the identity
    // seen before and after the copy tells.
    bool same = unchanged(source, path, id);
    mprotect(p, length, PROT_READ);

    OrvaneOpenStatus status = OrvaneOpenOk;
    OrvaneDatabase *db = nullptr;
    bool made = false;
    if (!same) {
        fail(report, OrvaneSharedChanged, 0);
    } else if (got != id.size) {
        fail(report, OrvaneSharedCannotOpen, read_error != 0 ? read_error : EIO);
    } else if ((db = database_over(segment, length, bytes, id, nullptr, &status, report->detail,
                                   sizeof report->detail)) == nullptr) {
        fail(report, status == OrvaneOpenNoMemory ? OrvaneSharedNoSegment : OrvaneSharedRefused,
             status == OrvaneOpenNoMemory ? ENOMEM : 0);
    } else {
        OrvaneVerifyReport verify;
        if (Orvane_verify_database(db, &verify) != 0) {
            Orvane_describe_verify_report(&verify, report->detail, sizeof report->detail);
            fail(report, OrvaneSharedDamaged, 0);
        } else {
            head->identity = id;
            head->image_at = at;
            head->load_nanoseconds = nanoseconds_since(started);
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            head->loaded_seconds = now.tv_sec;
            head->loaded_nanoseconds = now.tv_nsec;
            made = finish_segment(file, head, bytes, db->image->trees);
            if (!made) fail(report, OrvaneSharedNoSegment, errno);
            report->load_nanoseconds = head->load_nanoseconds;
        }
        // The trees were built on the heap for this copy; the segment has its own now.
        for (OrvaneStartTree &tree : db->image->trees) Orvane_start_tree_free(&tree);
        Orvane_close_database(db);  // unmaps the copy
        return made;
    }
    munmap(p, length);
    return false;
}

bool inside(uint64_t at, uint64_t bytes, uint64_t length) {
    return at != 0 && at <= length && bytes <= length - at;
}

bool trees_inside(const SegmentHead &head) {
    for (int f = 0; f < 2; ++f) {
        const OrvaneStartTree &t = head.trees[f];
        if (t.key_width == 0) continue;
        if (t.root_bits < 0 || t.root_bits > 16) return false;
        // A root has a word per bucket (IPv4) or block (IPv6) of root_bits and one more (and
        // an IPv6 root a count before them).
        uint64_t root = head.root_at[f] != 0 ? head.root_bytes[f] : 0;
        if (head.root_at[f] != 0 && root < ((uint64_t(1) << t.root_bits) + 1) * 4) return false;
        if (t.levels < 1 || t.levels > ORVANE_TREE_MAX_LEVELS ||
            !inside(head.keys_at[f], t.bytes, head.length) ||
            (root != 0 && !inside(head.root_at[f], root, head.length)) ||
            head.first_row_at[f] >= head.identity.size) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool Orvane_identity_of_image(const OrvaneDatabase *database, OrvaneFileIdentity *identity) {
    const OrvaneImage *image = database != nullptr ? database->image : nullptr;
    if (image == nullptr) return false;
    *identity =
        OrvaneFileIdentity{uint64_t(image->device), uint64_t(image->inode), image->size,
                           int64_t(image->modified.tv_sec), int64_t(image->modified.tv_nsec)};
    return true;
}

bool Orvane_make_segment(const char *path, const OrvaneFileIdentity *seen, const char *name,
                         OrvaneSharedReport *report) {
    const OrvaneFileIdentity &identity = *seen;
    *report = OrvaneSharedReport{};
    int source = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) return fail(report, OrvaneSharedCannotOpen, errno);
    if (!may_copy(source, identity, report)) {
        close(source);
        return false;
    }
    int error = 0;
    int file = create_segment(name, identity.size, &error);
    if (file < 0) {
        close(source);
        return fail(report, OrvaneSharedNoSegment, error);
    }
    SegmentHead head{};
    bool made = fill_segment(source, file, path, identity, &head, report);
    close(source);
    close(file);
    if (!made) unlink(name);
    if (made) report->status = OrvaneSharedOk;
    return made;
}

bool Orvane_write_segment(const OrvaneDatabase *database, const char *name) {
    const OrvaneImage *image = database != nullptr ? database->image : nullptr;
    if (image == nullptr || database->access_mode != MemoryCache) {
        errno = EINVAL;
        return false;
    }
    int error = 0;
    int file = create_segment(name, image->size, &error);
    if (file < 0) {
        errno = error;
        return false;
    }
    SegmentHead head{};
    Orvane_identity_of_image(database, &head.identity);
    head.image_at = image_offset();
    head.load_nanoseconds = image->load_nanoseconds;
    head.loaded_seconds = image->loaded.tv_sec;
    head.loaded_nanoseconds = image->loaded.tv_nsec;
    bool made =
        pwrite_full(file, image->bytes, image->size + 1, head.image_at) == image->size + 1 &&
        finish_segment(file, &head, image->bytes, image->trees);
    error = errno != 0 ? errno : EIO;
    close(file);
    if (!made) {
        unlink(name);
        errno = error;
    }
    return made;
}

void Orvane_drop_image(OrvaneDatabase *database) {
    if (database != nullptr) Orvane_release_image(database);
}

OrvaneDatabase *Orvane_map_segment(const char *name, uid_t owner) {
    int file = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return nullptr;
    OrvaneDatabase *db = Orvane_map_segment_file(file, owner);
    int error = errno;
    close(file);
    errno = error;
    return db;
}

OrvaneDatabase *Orvane_map_segment_file(int file, uid_t owner) {
    struct stat st;
    SegmentHead head;
    bool sound = fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner &&
                 (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 &&
                 Orvane_pread_full(file, reinterpret_cast<uint8_t *>(&head), sizeof head, 0) ==
                     sizeof head &&
                 std::memcmp(head.magic, MAGIC, sizeof MAGIC) == 0 &&
                 head.length == uint64_t(st.st_size) && head.image_at == image_offset() &&
                 head.identity.size <= ORVANE_MAX_FILE_SIZE &&
                 head.image_at + head.identity.size + 1 <= head.length && trees_inside(head);
    void *p = MAP_FAILED;
    if (sound) p = mmap(nullptr, head.length, PROT_READ, MAP_SHARED, file, 0);
    int error = sound ? errno : EPERM;
    // The segment's huge pages, where it has them, mapped as such (tmpfs with huge=advise
    // maps them so only into a mapping that asks).
    if (p != MAP_FAILED) madvise(p, head.length, MADV_HUGEPAGE);
    if (p == MAP_FAILED) {
        errno = error;
        return nullptr;
    }
    auto *segment = static_cast<uint8_t *>(p);
    OrvaneStartTree trees[2];
    for (int f = 0; f < 2; ++f) {
        trees[f] = head.trees[f];
        if (trees[f].key_width == 0) continue;
        trees[f].keys = segment + head.keys_at[f];
        trees[f].root = head.root_at[f] != 0
                            ? reinterpret_cast<uint32_t *>(segment + head.root_at[f])
                            : nullptr;
        trees[f].first_row = segment + head.image_at + head.first_row_at[f];
        if (Orvane_start_tree_root_bytes(&trees[f]) != head.root_bytes[f]) {
            munmap(p, head.length);
            errno = EPERM;
            return nullptr;
        }
    }
    OrvaneOpenStatus status;
    OrvaneDatabase *db = database_over(segment, head.length, segment + head.image_at, head.identity,
                                       trees, &status, nullptr, 0);
    if (db == nullptr) {
        munmap(p, head.length);
        errno = status == OrvaneOpenNoMemory ? ENOMEM : EPERM;
        return nullptr;
    }
    db->image->load_nanoseconds = head.load_nanoseconds;
    db->image->loaded.tv_sec = time_t(head.loaded_seconds);
    db->image->loaded.tv_nsec = long(head.loaded_nanoseconds);
    return db;
}

void Orvane_describe_shared_report(const OrvaneSharedReport *shared, char *buffer, size_t size) {
    const OrvaneSharedReport &report = *shared;
    // In the order of OrvaneSharedStatus.
    static const char *const texts[] = {
        "loaded",     "changed while it was read",           "cannot be read", "is refused",
        "is damaged", "cannot be copied into shared memory",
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
