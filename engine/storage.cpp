// Storage of a database: the access-mode choice, the shared memory images, and the checked
// reads through which the search and the extraction reach the file's bytes: Orvane_fetch for
// index entries and rows, Orvane_row_column for a fetched row's columns, Orvane_text_at for
// texts.
//
// Images are shared between databases opened on the same unchanged file (same device,
// inode, size and modification time), so fifty virtual hosts naming one file hold one copy.
// The registry is touched only while configuring (open, select, close); lookups read the
// image pointer stored in their database and take no lock.
#include "engine/storage.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/format.h"
#include "engine/huge_pages.h"
#include "engine/verify.h"

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
OrvaneImage *registry = nullptr;

// The image's bytes get a mapping of their own, so that releasing an image gives its memory
// back to the system at once. From the heap, glibc would serve the next image of a similar
// size below 32 MiB from memory it then keeps: after a graceful restart the server's parent
// would hold one image more for the rest of its life.
//
// An image of a megabyte or more is mapped in whole huge pages from a huge page's boundary
// (engine/huge_pages.h), so that neither the start of its tables nor the end of its text
// pool stays in small pages.
uint64_t page_length(uint64_t size) {
    uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

uint64_t mapping_length(uint64_t size) {
    if (size < ORVANE_HUGE_PAGE / 2) return page_length(size);
    return (size + ORVANE_HUGE_PAGE - 1) / ORVANE_HUGE_PAGE * ORVANE_HUGE_PAGE;
}

uint8_t *map_image_bytes(uint64_t size) {
    uint64_t length = mapping_length(size);
    // Huge pages where the system gives them on request: a lookup in a large image then
    // misses the TLB once or not at all instead of at every row and text, and the load takes
    // a fault per 2 MiB instead of per 4 KiB. Without them the image works the same.
    void *p = Orvane_map_fresh_pages(length);
    if (p == MAP_FAILED) return nullptr;
    // Under AddressSanitizer a read past the image is reported as it would be on the heap
    // (a no-op in other builds).
    ASAN_POISON_MEMORY_REGION(static_cast<uint8_t *>(p) + size, length - size);
    return static_cast<uint8_t *>(p);
}

void unmap_image_bytes(OrvaneImage *image) {
    // A segment's trees lie in its mapping.
    if (image->segment == nullptr) {
        for (OrvaneStartTree &tree : image->trees) Orvane_start_tree_free(&tree);
    }
    if (image->bytes == nullptr) return;
    // A segment's image is followed by its trees from the next page on.
    uint64_t length =
        image->segment != nullptr ? page_length(image->size + 1) : mapping_length(image->size + 1);
    ASAN_UNPOISON_MEMORY_REGION(image->bytes, length);
    if (image->segment != nullptr) {
        munmap(image->segment, image->segment_length);
    } else {
        munmap(image->bytes, length);
    }
}

bool same_file(const OrvaneImage *image, const struct stat &st) {
    return image->device == st.st_dev && image->inode == st.st_ino &&
           image->size == uint64_t(st.st_size) && image->modified.tv_sec == st.st_mtim.tv_sec &&
           image->modified.tv_nsec == st.st_mtim.tv_nsec;
}

// The search trees of both tables are built from the header the database was opened with
// (the image is that file, checked unchanged, or a copy verified by its maker).
void begin_trees(OrvaneTreeBuilder builders[2], const OrvaneImage *image,
                 const OrvaneDatabase *db) {
    uint32_t w4 = uint32_t(db->column_count) * 4;
    auto index = [](uint32_t base) { return base != 0 ? uint64_t(base) - 1 : ORVANE_NO_INDEX; };
    const OrvaneTableShape shapes[2] = {
        {uint64_t(db->ipv4_base) - 1, db->ipv4_count, w4, 4, index(db->ipv4_index_base)},
        {uint64_t(db->ipv6_base) - 1, db->ipv6_count, w4 + 12, 16, index(db->ipv6_index_base)},
    };
    const uint32_t bases[2] = {db->ipv4_base, db->ipv6_base};
    for (int f = 0; f < 2; ++f) {
        Orvane_tree_builder_begin(&builders[f], image->bytes, image->size, shapes[f]);
        // Row positions are 32-bit and the plain search refuses rows past them, so a tree
        // (which would reach them) is built only for a table that ends below 4 GiB.
        uint64_t end = uint64_t(bases[f]) + (uint64_t(shapes[f].count) + 2) * shapes[f].row_width;
        if (bases[f] == 0 || end >= UINT32_MAX) builders[f].failed = true;
    }
}

void finish_trees(OrvaneTreeBuilder builders[2], OrvaneImage *image, bool complete) {
    for (int f = 0; f < 2; ++f) {
        if (!complete) builders[f].failed = true;
        Orvane_tree_builder_finish(&builders[f], &image->trees[f]);
    }
}

// Checks and samples the image's first `loaded` bytes: the search trees and the verification.
struct LoadPass {
    OrvaneTreeBuilder builders[2];
    OrvaneVerifyStream verify;
};

void begin_pass(LoadPass *pass, OrvaneImage *image, const OrvaneDatabase *db) {
    begin_trees(pass->builders, image, db);
    Orvane_verify_stream_begin(&pass->verify, db, image->bytes, image->size);
}

void feed_pass(LoadPass *pass, uint64_t loaded) {
    for (OrvaneTreeBuilder &b : pass->builders) Orvane_tree_builder_feed(&b, loaded);
    Orvane_verify_stream_feed(&pass->verify, loaded);
}

void finish_pass(LoadPass *pass, OrvaneImage *image, bool complete) {
    finish_trees(pass->builders, image, complete);
    if (complete) {
        Orvane_verify_stream_finish(&pass->verify, &image->verify_report);
        image->verified = true;
    }
}

// A large file is checked behind the reads: a second thread verifies and samples the parts
// the loading thread has read while it reads the next ones, and the load ends about when
// the reading does. Below CHECK_BEHIND_FROM bytes, or with one processor to run on, the
// loading thread checks each part itself, and so it does in a process that has only its one
// thread: once a process has started a thread, the C library brackets every cancellable
// system call of it, and of each child it forks from then on, with the cancellation
// switches, so a server that loads its database before forking its children would pay a few
// hundred instructions a request in every child for a load made faster once.
constexpr uint64_t CHECK_BEHIND_FROM = uint64_t(4) << 20;
// Parts read between two wake-ups of the checking thread: a few MiB, still in the cache.
constexpr unsigned PARTS_PER_HANDOFF = 8;

struct Behind {
    pthread_mutex_t lock;
    pthread_cond_t more;
    uint64_t loaded;  // under lock: the image's first bytes in place
    bool ended;       // under lock: no more parts come
    LoadPass *pass;   // the checking thread's alone until it is joined
    pthread_t thread;
};

void *check_behind(void *arg) {
    auto *b = static_cast<Behind *>(arg);
    uint64_t checked = 0;
    for (;;) {
        pthread_mutex_lock(&b->lock);
        while (b->loaded == checked && !b->ended) pthread_cond_wait(&b->more, &b->lock);
        uint64_t loaded = b->loaded;
        pthread_mutex_unlock(&b->lock);
        if (loaded == checked) return nullptr;  // ended, everything checked
        feed_pass(b->pass, loaded);
        checked = loaded;
    }
}

// Starts the checking thread; false (nothing started) where it is not worth one or cannot be.
bool start_behind(Behind *b, LoadPass *pass, uint64_t size) {
    cpu_set_t cpus;
    if (size < CHECK_BEHIND_FROM || __libc_single_threaded ||
        sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
        return false;
    }
    b->loaded = 0;
    b->ended = false;
    b->pass = pass;
    pthread_mutex_init(&b->lock, nullptr);
    pthread_cond_init(&b->more, nullptr);
    // The thread takes no signal: the program's handlers stay with its own threads.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = pthread_create(&b->thread, nullptr, check_behind, b) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        pthread_mutex_destroy(&b->lock);
        pthread_cond_destroy(&b->more);
    }
    return started;
}

void hand_over(Behind *b, uint64_t loaded, bool ended) {
    pthread_mutex_lock(&b->lock);
    b->loaded = loaded;
    b->ended = ended;
    pthread_cond_signal(&b->more);
    pthread_mutex_unlock(&b->lock);
}

// Hands over the last parts and waits until they are checked.
void end_behind(Behind *b, uint64_t loaded) {
    hand_over(b, loaded, true);
    pthread_join(b->thread, nullptr);
    pthread_mutex_destroy(&b->lock);
    pthread_cond_destroy(&b->more);
}

// Reads the file into the image in parts of 256 KiB and hands each part to the tree builders
// and the verification while its bytes are still in the cache: the image is read once. The
// file's tail comes first, so that no row waits for the end of the file, where its texts may
// lie, and is checked while it is in the cache too.
bool load_image(OrvaneImage *image, const OrvaneDatabase *db) {
    auto *pass = static_cast<LoadPass *>(std::malloc(sizeof(LoadPass)));
    if (pass == nullptr) {
        errno = ENOMEM;
        return false;
    }
    errno = 0;  // what a failed read leaves is the caller's report
    uint64_t body = image->size > ORVANE_VERIFY_TAIL ? image->size - ORVANE_VERIFY_TAIL : 0;
    uint64_t tail = image->size - body;
    bool read = Orvane_pread_full(db->file, image->bytes + body, tail, body) == tail;
    begin_pass(pass, image, db);
    Behind behind;
    bool behind_started = read && start_behind(&behind, pass, image->size);
    constexpr uint64_t part = uint64_t(1) << 18;
    uint64_t done = 0;
    for (unsigned parts = 1; done < body && read; ++parts) {
        uint64_t n = body - done < part ? body - done : part;
        read = Orvane_pread_full(db->file, image->bytes + done, n, done) == n;
        done += n;
        if (!behind_started) {
            feed_pass(pass, done);
        } else if (parts % PARTS_PER_HANDOFF == 0) {
            hand_over(&behind, done, false);
        }
    }
    if (behind_started) end_behind(&behind, done);
    if (read) feed_pass(pass, image->size);
    finish_pass(pass, image, read);
    std::free(pass);
    return read;
}

// Finds or loads the image of database's file; null when it cannot be had.
OrvaneImage *acquire_image(const OrvaneDatabase *database) {
    struct stat st;
    if (fstat(database->file, &st) != 0) return nullptr;
    // The tables were checked against the size seen at opening; a file that changed since
    // then is not loaded, and the database keeps reading it with checked positioned reads.
    if (uint64_t(st.st_size) != database->file_size) {
        errno = ESTALE;
        return nullptr;
    }

    for (OrvaneImage *image = registry; image != nullptr; image = image->next) {
        if (same_file(image, st)) {
            ++image->users;
            return image;
        }
    }

    auto *image = static_cast<OrvaneImage *>(std::calloc(1, sizeof(OrvaneImage)));
    if (image == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    image->size = uint64_t(st.st_size);
    errno = 0;
    image->bytes = map_image_bytes(image->size + 1);
    if (image->bytes == nullptr || !load_image(image, database)) {
        int error = errno != 0 ? errno : EIO;  // a short read without an error: EIO
        unmap_image_bytes(image);
        std::free(image);
        errno = error;
        return nullptr;
    }
    image->bytes[image->size] = 0;
    image->device = st.st_dev;
    image->inode = st.st_ino;
    image->modified = st.st_mtim;
    clock_gettime(CLOCK_REALTIME, &image->loaded);
    struct timespec finished;
    clock_gettime(CLOCK_MONOTONIC, &finished);
    image->load_nanoseconds = uint64_t(finished.tv_sec - started.tv_sec) * 1000000000u +
                              uint64_t(finished.tv_nsec) - uint64_t(started.tv_nsec);
    image->users = 1;
    image->registered = true;
    image->next = registry;
    registry = image;
    return image;
}

}  // namespace

// Drops database's share of its image; the last user frees it. Called by
// Orvane_close_database.
void Orvane_release_image(OrvaneDatabase *database) {
    OrvaneImage *image = database->image;
    if (image == nullptr) return;
    // A segment's image has one user and is no business of the registry: closing it takes no
    // lock, so a thread of a process that forks may close one.
    if (!image->registered) {
        unmap_image_bytes(image);
        std::free(image);
        database->image = nullptr;
        database->memory_image = nullptr;
        database->access_mode = FileIo;
        return;
    }
    pthread_mutex_lock(&registry_lock);
    if (--image->users == 0) {
        for (OrvaneImage **link = &registry; *link != nullptr; link = &(*link)->next) {
            if (*link == image) {
                *link = image->next;
                break;
            }
        }
        unmap_image_bytes(image);
        std::free(image);
    }
    pthread_mutex_unlock(&registry_lock);
    database->image = nullptr;
    database->memory_image = nullptr;
    database->access_mode = FileIo;
}

bool Orvane_adopt_image(OrvaneDatabase *database, uint8_t *segment, uint64_t segment_length,
                        uint8_t *bytes, uint64_t size, const OrvaneFileIdentity &source,
                        const OrvaneStartTree *trees) {
    auto *image = static_cast<OrvaneImage *>(std::calloc(1, sizeof(OrvaneImage)));
    if (image == nullptr) return false;
    image->segment = segment;
    image->segment_length = segment_length;
    ASAN_POISON_MEMORY_REGION(bytes + size + 1, page_length(size + 1) - (size + 1));
    image->device = dev_t(source.device);
    image->inode = ino_t(source.inode);
    image->size = size;
    image->modified.tv_sec = time_t(source.modified_seconds);
    image->modified.tv_nsec = long(source.modified_nanoseconds);
    clock_gettime(CLOCK_REALTIME, &image->loaded);
    image->bytes = bytes;
    image->users = 1;
    if (trees != nullptr) {
        // A segment's trees, built by its maker, which verified it.
        image->trees[0] = trees[0];
        image->trees[1] = trees[1];
        image->verified = true;
    } else {
        // Built from the bytes already there, and verified in the same pass.
        auto *pass = static_cast<LoadPass *>(std::malloc(sizeof(LoadPass)));
        if (pass == nullptr) {
            std::free(image);
            return false;
        }
        begin_pass(pass, image, database);
        feed_pass(pass, size);
        finish_pass(pass, image, true);
        std::free(pass);
    }
    // Not in the registry: databases opened while configuring load their own images.
    database->image = image;
    database->memory_image = bytes;
    database->access_mode = MemoryCache;
    database->access_mode_chosen = true;
    return true;
}

int Orvane_select_access_mode(OrvaneDatabase *database, int mode) {
    if (database == nullptr || database->access_mode_chosen) return -1;
    database->access_mode_chosen = true;
    if (mode == FileIo) return 0;
    if (mode != MemoryCache) return -1;

    pthread_mutex_lock(&registry_lock);
    OrvaneImage *image = acquire_image(database);
    pthread_mutex_unlock(&registry_lock);
    if (image == nullptr) return -1;
    database->image = image;
    database->memory_image = image->bytes;
    database->access_mode = MemoryCache;
    return 0;
}

size_t Orvane_pread_full(int file, uint8_t *buffer, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(file, buffer + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

const uint8_t *Orvane_fetch(const OrvaneDatabase *database, uint64_t position, uint32_t width,
                            uint8_t *buffer) {
    // Position 0 would be file offset -1.
    if (position == 0 || position - 1 + width > Orvane_storage_size(database)) return nullptr;
    uint64_t offset = position - 1;
    if (database->access_mode == MemoryCache) return database->memory_image + offset;
    return Orvane_pread_full(database->file, buffer, width, offset) == width ? buffer : nullptr;
}

OrvaneText Orvane_text_at(const OrvaneDatabase *database, uint32_t offset,
                          char block[ORVANE_TEXT_BLOCK]) {
    const uint8_t *text = nullptr;
    uint64_t available = 0;
    if (database->access_mode == MemoryCache) {
        uint64_t size = database->image->size;
        if (offset < size) {
            text = database->memory_image + offset;
            available = size - offset;
        }
    } else {
        // A short read is the end of the file (or a failed read): only the bytes that
        // arrived count.
        text = reinterpret_cast<const uint8_t *>(block);
        available = Orvane_pread_full(database->file, reinterpret_cast<uint8_t *>(block),
                                      ORVANE_TEXT_BLOCK, offset);
    }
    // The length byte plus the text must fit in what is available.
    if (available == 0 || 1 + uint64_t(text[0]) > available) return OrvaneText{"", 0};
    return OrvaneText{reinterpret_cast<const char *>(text + 1), text[0]};
}
