// Orvane_verify_database: the whole-file pass of verify.cpp over what a database reads, its
// image, or else a private copy of its file.
#include <cstdlib>

#include "engine/storage.h"
#include "engine/verify.h"

int Orvane_verify_database(const OrvaneDatabase *database, OrvaneVerifyReport *report) {
    OrvaneVerifyReport ignored;
    if (report == nullptr) report = &ignored;
    *report = OrvaneVerifyReport{};
    if (database == nullptr) {
        report->problem = OrvaneVerifyUnreadable;
        return -1;
    }
    uint64_t size = Orvane_storage_size(database);
    report->file_size = size;
    if (database->access_mode == MemoryCache) {
        // The load checked the image as it read it.
        const OrvaneImage *image = database->image;
        if (image->verified) {
            *report = image->verify_report;
            return report->problem == OrvaneVerifyOk ? 0 : -1;
        }
        return Orvane_verify_bytes(database, database->memory_image, size, report);
    }
    // FileIo: a private copy, so that the pass reads the bytes it checks once and a file
    // changed meanwhile cannot make it read outside what it holds.
    auto *copy = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
    if (copy == nullptr || Orvane_pread_full(database->file, copy, size, 0) != size) {
        std::free(copy);
        report->problem = OrvaneVerifyUnreadable;
        return -1;
    }
    int status = Orvane_verify_bytes(database, copy, size, report);
    std::free(copy);
    return status;
}
