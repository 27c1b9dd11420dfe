// Storage of a database: the access-mode choice, the shared memory images, and the read
// primitives through which the search and the extraction reach the file's bytes.
//
// Images are shared between databases opened on the same unchanged file (same device,
// inode, size and modification time), so fifty virtual hosts naming one file hold one copy.
// The registry is touched only while configuring (open, select, close); lookups read the
// image pointer stored in their database and take no lock.
#include "engine/storage.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/format.h"

struct OrvaneImage {
    dev_t device;
    ino_t inode;
    uint64_t size;
    struct timespec modified;
    uint8_t *bytes;  // size + 1 bytes: the file, and one spare byte
    unsigned users;
    OrvaneImage *next;
};

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
OrvaneImage *registry = nullptr;

// The image's bytes get a mapping of their own, so that releasing an image gives its memory
// back to the system at once. From the heap, glibc would serve the next image of a similar
// size below 32 MiB from memory it then keeps: after a graceful restart the server's parent
// would hold one image more for the rest of its life.
uint64_t mapping_length(uint64_t size) {
    uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

uint8_t *map_image_bytes(uint64_t size) {
    uint64_t length = mapping_length(size);
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Under AddressSanitizer a read past the image is reported as it would be on the heap
    // (a no-op in other builds).
    ASAN_POISON_MEMORY_REGION(static_cast<uint8_t *>(p) + size, length - size);
    return static_cast<uint8_t *>(p);
}

void unmap_image_bytes(OrvaneImage *image) {
    if (image->bytes == nullptr) return;
    uint64_t length = mapping_length(image->size + 1);
    ASAN_UNPOISON_MEMORY_REGION(image->bytes, length);
    munmap(image->bytes, length);
}

bool same_file(const OrvaneImage *image, const struct stat &st) {
    return image->device == st.st_dev && image->inode == st.st_ino &&
           image->size == uint64_t(st.st_size) && image->modified.tv_sec == st.st_mtim.tv_sec &&
           image->modified.tv_nsec == st.st_mtim.tv_nsec;
}

// Finds or loads the image of database's file; null when it cannot be had.
OrvaneImage *acquire_image(const OrvaneDatabase *database) {
    struct stat st;
    if (fstat(database->file, &st) != 0) return nullptr;
    // The tables were checked against the size seen at opening; a file that changed since
    // then is not loaded, and the database keeps reading it with checked positioned reads.
    if (uint64_t(st.st_size) != database->file_size) return nullptr;

    for (OrvaneImage *image = registry; image != nullptr; image = image->next) {
        if (same_file(image, st)) {
            ++image->users;
            return image;
        }
    }

    auto *image = static_cast<OrvaneImage *>(std::calloc(1, sizeof(OrvaneImage)));
    if (image == nullptr) return nullptr;
    image->size = uint64_t(st.st_size);
    image->bytes = map_image_bytes(image->size + 1);
    if (image->bytes == nullptr ||
        Orvane_pread_full(database->file, image->bytes, image->size, 0) != image->size) {
        unmap_image_bytes(image);
        std::free(image);
        return nullptr;
    }
    image->bytes[image->size] = 0;
    image->device = st.st_dev;
    image->inode = st.st_ino;
    image->modified = st.st_mtim;
    image->users = 1;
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

bool Orvane_adopt_image(OrvaneDatabase *database, uint8_t *bytes, uint64_t size,
                        const OrvaneFileIdentity &source) {
    auto *image = static_cast<OrvaneImage *>(std::calloc(1, sizeof(OrvaneImage)));
    if (image == nullptr) return false;
    ASAN_POISON_MEMORY_REGION(bytes + size + 1, mapping_length(size + 1) - (size + 1));
    image->device = dev_t(source.device);
    image->inode = ino_t(source.inode);
    image->size = size;
    image->modified.tv_sec = time_t(source.modified_seconds);
    image->modified.tv_nsec = long(source.modified_nanoseconds);
    image->bytes = bytes;
    image->users = 1;
    // Not in the registry: databases opened while configuring load their own images.
    database->image = image;
    database->memory_image = bytes;
    database->access_mode = MemoryCache;
    database->access_mode_chosen = true;
    return true;
}

bool Orvane_identity_of_image(const OrvaneDatabase *database, OrvaneFileIdentity *identity) {
    const OrvaneImage *image = database != nullptr ? database->image : nullptr;
    if (image == nullptr) return false;
    *identity =
        OrvaneFileIdentity{uint64_t(image->device), uint64_t(image->inode), image->size,
                           int64_t(image->modified.tv_sec), int64_t(image->modified.tv_nsec)};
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

uint64_t Orvane_storage_size(const OrvaneDatabase *database) {
    return database->access_mode == MemoryCache ? database->image->size : database->file_size;
}

const uint8_t *Orvane_fetch(const OrvaneDatabase *database, uint64_t position, uint32_t width,
                            uint8_t *buffer) {
    // Position 0 would be file offset -1.
    if (position == 0 || position - 1 + width > Orvane_storage_size(database)) return nullptr;
    uint64_t offset = position - 1;
    if (database->access_mode == MemoryCache) return database->memory_image + offset;
    return Orvane_pread_full(database->file, buffer, width, offset) == width ? buffer : nullptr;
}

namespace {

// The bytes a value read names: the fetched block in FileIo, the image in MemoryCache.
// Null when a MemoryCache read would leave the image.
const uint8_t *value_bytes(const OrvaneDatabase *database, const uint8_t *bytes, uint32_t offset,
                           uint32_t position, uint32_t width) {
    if (database->access_mode != MemoryCache) return bytes + offset;
    uint64_t at = uint64_t(position) - 1 + offset;
    if (position == 0 || at + width > database->image->size) return nullptr;
    return database->memory_image + at;
}

}  // namespace

uint32_t Orvane_read_uint32(const OrvaneDatabase *database, const uint8_t *bytes, uint32_t offset,
                            uint32_t position) {
    const uint8_t *p = value_bytes(database, bytes, offset, position, 4);
    return p != nullptr ? Orvane_load_u32le(p) : 0;
}

float Orvane_read_float(const OrvaneDatabase *database, const uint8_t *bytes, uint32_t offset,
                        uint32_t position) {
    const uint8_t *p = value_bytes(database, bytes, offset, position, 4);
    return p != nullptr ? Orvane_load_f32le(p) : 0.0f;
}

uint8_t *Orvane_read_uint128(uint8_t destination[16], const OrvaneDatabase *database,
                             const uint8_t *bytes, uint32_t offset, uint32_t position) {
    const uint8_t *p = value_bytes(database, bytes, offset, position, 16);
    for (int i = 0; i < 16; ++i) destination[i] = p != nullptr ? p[15 - i] : 0;
    return destination;
}

char *Orvane_read_text(const OrvaneDatabase *database, uint32_t offset) {
    // One length byte and at most 255 text bytes: one read of 256 bytes in FileIo.
    uint8_t block[256];
    const uint8_t *text = nullptr;
    size_t available = 0;
    if (database->access_mode == MemoryCache) {
        uint64_t size = database->image->size;
        if (offset < size) {
            text = database->memory_image + offset;
            available = size - offset;
        }
    } else {
        available = Orvane_pread_full(database->file, block, sizeof block, offset);
        text = block;
    }
    // A text that would pass the end of the file is returned empty. Compare as lengths: the
    // length byte plus the text must fit in what is available.
    size_t length = available > 0 ? text[0] : 0;
    if (available == 0 || 1 + length > available) length = 0;

    auto *out = static_cast<char *>(std::malloc(length + 1));
    if (out == nullptr) return nullptr;
    if (length > 0) std::memcpy(out, text + 1, length);
    out[length] = '\0';
    return out;
}
