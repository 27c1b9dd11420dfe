// The facts of an open database: its file's identity, its memory image, its type's fields.
#include <sys/stat.h>

#include "engine/format.h"
#include "engine/storage.h"
#include "orvane/orvane_facts.h"

void Orvane_database_facts(const OrvaneDatabase *database, OrvaneDatabaseFacts *facts) {
    *facts = OrvaneDatabaseFacts{};
    facts->access_mode = database->access_mode;
    facts->file_size = database->file_size;
    facts->image = database->memory_image;
    if (const OrvaneImage *image = database->image; image != nullptr) {
        // The image is what lookups read, so its identity is the one worth showing, even
        // when the file has since been rewritten in place.
        facts->modified = {int64_t(image->modified.tv_sec), int32_t(image->modified.tv_nsec)};
        facts->loaded = {int64_t(image->loaded.tv_sec), int32_t(image->loaded.tv_nsec)};
        facts->load_nanoseconds = image->load_nanoseconds;
        facts->image_users = image->users;
        return;
    }
    struct stat st;
    if (fstat(database->file, &st) == 0) {
        facts->modified = {int64_t(st.st_mtim.tv_sec), int32_t(st.st_mtim.tv_nsec)};
    }
}

bool Orvane_type_holds(unsigned db_type, int field) {
    return field >= 0 && field < OrvaneFieldCount && Orvane_field_column(field, db_type) != 0;
}
