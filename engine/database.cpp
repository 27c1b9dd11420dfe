// Opening and closing a database: the header check, and the check that every table the
// header names lies inside the file, so that no later read needs to trust the header. A
// refusal is printed as one of the two fixed messages and told in words to the caller.
#include "engine/database.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "engine/format.h"
#include "engine/open_file.h"
#include "engine/storage.h"

namespace {

// Does a table of count rows of width bytes, followed by a closing start of tail bytes,
// starting at 1-based base, lie inside the file? All in 64 bits: count * width alone can
// pass 2^32 in a damaged header.
bool table_inside(uint32_t base, uint32_t count, uint32_t width, uint32_t tail,
                  uint64_t file_size) {
    if (base == 0) return false;
    uint64_t end = uint64_t(base) - 1 + uint64_t(count) * width + tail;
    return end <= file_size;
}

}  // namespace

OrvaneOpenStatus Orvane_read_header(OrvaneDatabase *db, const uint8_t *h, uint64_t header_bytes,
                                    uint64_t file_size) {
    if (header_bytes < ORVANE_HEADER_INTERPRETED) return OrvaneOpenShortHeader;

    db->db_type = h[OrvaneHeaderDbType];
    db->column_count = h[OrvaneHeaderColumnCount];
    db->header_byte_2 = h[OrvaneHeaderByte2];
    db->header_byte_3 = h[OrvaneHeaderByte3];
    db->header_byte_4 = h[OrvaneHeaderByte4];
    db->format_code = h[OrvaneHeaderFormatCode];
    db->header_byte_30 = h[OrvaneHeaderByte30];
    db->ipv4_count = Orvane_load_u32le(h + OrvaneHeaderIpv4Count);
    db->ipv4_base = Orvane_load_u32le(h + OrvaneHeaderIpv4Base);
    db->ipv6_count = Orvane_load_u32le(h + OrvaneHeaderIpv6Count);
    db->ipv6_base = Orvane_load_u32le(h + OrvaneHeaderIpv6Base);
    db->ipv4_index_base = Orvane_load_u32le(h + OrvaneHeaderIpv4IndexBase);
    db->ipv6_index_base = Orvane_load_u32le(h + OrvaneHeaderIpv6IndexBase);
    db->header_word_31 = Orvane_load_u32le(h + OrvaneHeaderWord31);

    bool accepted = db->format_code == 1 || (db->format_code == 0 && db->header_byte_2 <= 20);
    if (!accepted) return OrvaneOpenBadFormatCode;

    // Every row holds at least its range start (column 1), and a type's fields must lie
    // inside the row.
    if (db->column_count < Orvane_highest_column(db->db_type)) return OrvaneOpenFewColumns;

    uint32_t w4 = uint32_t(db->column_count) * 4;
    uint32_t w6 = w4 + 12;
    if (!table_inside(db->ipv4_base, db->ipv4_count, w4, 4, file_size)) {
        return OrvaneOpenIpv4TableOutside;
    }
    if (db->ipv4_index_base != 0 && !table_inside(db->ipv4_index_base, ORVANE_INDEX_ENTRIES,
                                                  ORVANE_INDEX_ENTRY_SIZE, 0, file_size)) {
        return OrvaneOpenIpv4IndexOutside;
    }
    // An IPv4-only file (ipv6_count 0) has no IPv6 table and no IPv6 index: its ipv6_base
    // and ipv6_index_base mean nothing, and other producers leave any value there. IPv6
    // lookups in it are answered without reading them.
    if (db->ipv6_count == 0) return OrvaneOpenOk;
    if (!table_inside(db->ipv6_base, db->ipv6_count, w6, 16, file_size)) {
        return OrvaneOpenIpv6TableOutside;
    }
    if (db->ipv6_index_base != 0 && !table_inside(db->ipv6_index_base, ORVANE_INDEX_ENTRIES,
                                                  ORVANE_INDEX_ENTRY_SIZE, 0, file_size)) {
        return OrvaneOpenIpv6IndexOutside;
    }
    return OrvaneOpenOk;
}

// The header check's refusal in words, from the values it refused.
void Orvane_describe_refusal(const OrvaneDatabase *db, OrvaneOpenStatus status, uint64_t file_size,
                             char *out, size_t size) {
    uint32_t w4 = uint32_t(db->column_count) * 4;
    switch (status) {
        case OrvaneOpenShortHeader:
            std::snprintf(out, size,
                          "is %" PRIu64 " bytes, shorter than the %u bytes of header read",
                          file_size, ORVANE_HEADER_INTERPRETED);
            break;
        case OrvaneOpenBadFormatCode:
            std::snprintf(out, size,
                          "its header's format code %u (with byte 2 at %u) is not accepted",
                          db->format_code, db->header_byte_2);
            break;
        case OrvaneOpenFewColumns:
            std::snprintf(out, size, "its column count %u is below the %d columns of type %u",
                          db->column_count, Orvane_highest_column(db->db_type), db->db_type);
            break;
        case OrvaneOpenIpv4TableOutside:
        case OrvaneOpenIpv6TableOutside: {
            bool v4 = status == OrvaneOpenIpv4TableOutside;
            std::snprintf(out, size,
                          "its %s table (%" PRIu32 " rows of %" PRIu32
                          " bytes from position %" PRIu32 ") does not lie inside the file (%" PRIu64
                          " bytes)",
                          v4 ? "IPv4" : "IPv6", v4 ? db->ipv4_count : db->ipv6_count,
                          v4 ? w4 : w4 + 12, v4 ? db->ipv4_base : db->ipv6_base, file_size);
            break;
        }
        case OrvaneOpenIpv4IndexOutside:
        case OrvaneOpenIpv6IndexOutside: {
            bool v4 = status == OrvaneOpenIpv4IndexOutside;
            std::snprintf(out, size,
                          "its %s index at position %" PRIu32
                          " does not lie inside the file (%" PRIu64 " bytes)",
                          v4 ? "IPv4" : "IPv6", v4 ? db->ipv4_index_base : db->ipv6_index_base,
                          file_size);
            break;
        }
        default:
            std::snprintf(out, size, "its header is refused");
            break;
    }
}

namespace {

void print_message(OrvaneOpenFailure *failure, OrvaneOpenMessage message, const char *path,
                   FILE *messages) {
    failure->message = message;
    if (messages == nullptr) return;
    if (message == OrvaneMessageOpenFailed) {
        std::fprintf(messages, ORVANE_OPEN_FAILED_FORMAT, path != nullptr ? path : "(null)");
    } else if (message == OrvaneMessageIncorrectFormat) {
        std::fputs(ORVANE_INCORRECT_FORMAT, messages);
    }
    std::fflush(messages);
}

}  // namespace

OrvaneDatabase *Orvane_open_database_messages_to(const char *path, OrvaneOpenFailure *failure,
                                                 FILE *messages) {
    OrvaneOpenFailure ignored;
    if (failure == nullptr) failure = &ignored;
    *failure = OrvaneOpenFailure{};

    uint64_t file_size = 0;
    int file = Orvane_acquire_file(path, &file_size, failure);
    if (file < 0) {
        // A file too large for the format is a refusal of the file, not of the open.
        print_message(failure,
                      failure->status == OrvaneOpenTooLarge ? OrvaneMessageIncorrectFormat
                                                            : OrvaneMessageOpenFailed,
                      path, messages);
        return nullptr;
    }

    auto *db = static_cast<OrvaneDatabase *>(std::calloc(1, sizeof(OrvaneDatabase)));
    if (db == nullptr) {
        Orvane_release_file(file);
        failure->status = OrvaneOpenNoMemory;
        std::snprintf(failure->reason, sizeof failure->reason, "out of memory");
        return nullptr;
    }
    db->file = file;
    db->file_size = file_size;
    db->access_mode = FileIo;

    uint8_t header[ORVANE_HEADER_SIZE];
    size_t got = Orvane_pread_full(file, header, sizeof header, 0);
    OrvaneOpenStatus status = Orvane_read_header(db, header, got, db->file_size);
    if (status != OrvaneOpenOk) {
        failure->status = status;
        Orvane_describe_refusal(db, status, file_size, failure->reason, sizeof failure->reason);
        print_message(failure, OrvaneMessageIncorrectFormat, path, messages);
        Orvane_release_file(file);
        std::free(db);
        return nullptr;
    }
    return db;
}

OrvaneDatabase *Orvane_open_database_explained(const char *path, OrvaneOpenFailure *failure) {
    return Orvane_open_database_messages_to(path, failure, stdout);
}

OrvaneDatabase *Orvane_open_database(const char *path) {
    return Orvane_open_database_explained(path, nullptr);
}

void Orvane_close_database(OrvaneDatabase *database) {
    if (database == nullptr) return;
    Orvane_release_image(database);
    Orvane_release_file(database->file);
    std::free(database);
}
