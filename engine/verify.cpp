// Verifying a whole database in one pass. Opening checks only that the tables lie inside
// the file; a copy cut short in its text pool still opens, and its lookups then read empty
// texts where the file was cut. This pass finds such damage before a server relies on the
// file: it walks every row of both tables once, in order, checking each text the type's
// fields point at, the rising row starts, and the index entries.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "engine/format.h"
#include "engine/storage.h"

namespace {

// One text column of a row: where its pointer lies after the range start, and what is added
// to the pointer (3 for the long country text).
struct TextColumn {
    uint32_t at;
    uint32_t skip;
    const char *field;
};

struct Table {
    int family;
    uint32_t base, count, row_width, start_width, index_base;
};

struct Pass {
    const uint8_t *bytes;
    uint64_t size;
    TextColumn columns[OrvaneFieldCount];
    int column_count;
    OrvaneVerifyReport *report;
};

int fail(Pass &pass, OrvaneVerifyProblem problem, const Table &table, uint32_t row,
         uint64_t row_offset) {
    OrvaneVerifyReport &r = *pass.report;
    r.problem = problem;
    r.family = table.family;
    r.row = row;
    r.row_offset = row_offset;
    r.offset = row_offset;
    return -1;
}

uint64_t load_u64le(const uint8_t *p) {
    return uint64_t(Orvane_load_u32le(p)) | uint64_t(Orvane_load_u32le(p + 4)) << 32;
}

// Starts are stored least significant byte first in both families.
bool start_below(const uint8_t *a, const uint8_t *b, uint32_t width) {
    if (width == 4) return Orvane_load_u32le(a) < Orvane_load_u32le(b);
    uint64_t a_high = load_u64le(a + 8), b_high = load_u64le(b + 8);
    if (a_high != b_high) return a_high < b_high;
    return load_u64le(a) < load_u64le(b);
}

int text_fault(Pass &pass, const Table &table, uint32_t row, uint64_t row_offset,
               const TextColumn &column, uint32_t offset) {
    bool outside = offset >= pass.size;
    fail(pass, outside ? OrvaneVerifyTextOutside : OrvaneVerifyTextPassesEnd, table, row,
         row_offset);
    pass.report->field = column.field;
    pass.report->offset = offset;
    pass.report->length = outside ? 0 : pass.bytes[offset];
    return -1;
}

int verify_rows(Pass &pass, const Table &table) {
    // A text is a length byte and at most 255 bytes, so one that begins 256 bytes or more
    // before the end of the file lies inside it: only pointers into the last 256 bytes need
    // their length byte read. The pass then reads the row tables alone, in order, instead of
    // a byte of the text pool at random for every text of every row.
    uint64_t sure_below = pass.size >= 256 ? pass.size - 255 : 0;
    uint64_t row_offset = uint64_t(table.base) - 1;
    for (uint32_t n = 0; n < table.count; ++n, row_offset += table.row_width) {
        const uint8_t *row = pass.bytes + row_offset;
        // The next start is row n + 1's, or the closing start after the last row; opening
        // checked that it lies inside the file.
        if (!start_below(row, row + table.row_width, table.start_width)) {
            return fail(pass, OrvaneVerifyStartsNotRising, table, n + 1,
                        row_offset + table.row_width);
        }
        const uint8_t *columns = row + table.start_width;
        for (int c = 0; c < pass.column_count; ++c) {
            const TextColumn &column = pass.columns[c];
            // Wraps as the reader's does.
            uint32_t offset = Orvane_load_u32le(columns + column.at) + column.skip;
            if (offset < sure_below) continue;
            if (offset >= pass.size || 1 + uint64_t(pass.bytes[offset]) > pass.size - offset) {
                return text_fault(pass, table, n, row_offset, column, offset);
            }
        }
    }
    return 0;
}

int verify_index(Pass &pass, const Table &table) {
    if (table.index_base == 0) return 0;
    uint64_t entry_offset = uint64_t(table.index_base) - 1;
    for (uint32_t block = 0; block < ORVANE_INDEX_ENTRIES;
         ++block, entry_offset += ORVANE_INDEX_ENTRY_SIZE) {
        // Only the high can point outside the table: a low above the high names no rows, and
        // the search finds nothing in that block, whatever the low.
        uint32_t high = Orvane_load_u32le(pass.bytes + entry_offset + 4);
        if (high > table.count) {
            return fail(pass, OrvaneVerifyIndexOutside, table, block, entry_offset);
        }
    }
    return 0;
}

// The text columns of the database's type that lie inside its rows, as lookups read them.
int text_columns(const OrvaneDatabase *db, TextColumn *out) {
    int count = 0;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        OrvaneFieldKind kind = orvane_field_formats[f].kind;
        int column = Orvane_field_column(f, db->db_type);
        if (kind == OrvaneKindFloat || column < 2 || column > db->column_count) continue;
        uint32_t skip = kind == OrvaneKindCountryLong ? ORVANE_LONG_COUNTRY_SKIP : 0;
        out[count++] = TextColumn{4 * uint32_t(column - 2), skip, orvane_fields[f].name};
    }
    return count;
}

int verify_bytes(const OrvaneDatabase *db, const uint8_t *bytes, uint64_t size,
                 OrvaneVerifyReport *report) {
    Pass pass{bytes, size, {}, 0, report};
    pass.column_count = text_columns(db, pass.columns);
    uint32_t w4 = uint32_t(db->column_count) * 4;
    const Table tables[2] = {
        {4, db->ipv4_base, db->ipv4_count, w4, 4, db->ipv4_index_base},
        {6, db->ipv6_base, db->ipv6_count, w4 + 12, 16, db->ipv6_index_base},
    };
    for (const Table &table : tables) {
        // An IPv4-only file: its IPv6 fields are not read by lookups, nor here.
        if (table.family == 6 && db->ipv6_count == 0) continue;
        if (verify_rows(pass, table) != 0 || verify_index(pass, table) != 0) return -1;
    }
    return 0;
}

}  // namespace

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
        return verify_bytes(database, database->memory_image, size, report);
    }
    // FileIo: a private copy, so that the pass reads the bytes it checks once and a file
    // changed meanwhile cannot make it read outside what it holds.
    auto *copy = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
    if (copy == nullptr || Orvane_pread_full(database->file, copy, size, 0) != size) {
        std::free(copy);
        report->problem = OrvaneVerifyUnreadable;
        return -1;
    }
    int status = verify_bytes(database, copy, size, report);
    std::free(copy);
    return status;
}

void Orvane_describe_verify_report(const OrvaneVerifyReport *r, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    if (r == nullptr || r->problem == OrvaneVerifyOk) {
        std::snprintf(buffer, size, "the file is sound");
        return;
    }
    if (r->problem == OrvaneVerifyUnreadable) {
        std::snprintf(buffer, size, "the file (%" PRIu64 " bytes) could not be read whole",
                      r->file_size);
        return;
    }
    const char *family = r->family == 6 ? "IPv6" : "IPv4";
    switch (r->problem) {
        case OrvaneVerifyTextOutside:
            std::snprintf(buffer, size,
                          "%s row %" PRIu32 " at offset %" PRIu64 ": the %s text at offset %" PRIu64
                          " lies past the end of the file (%" PRIu64 " bytes)",
                          family, r->row, r->row_offset, r->field, r->offset, r->file_size);
            break;
        case OrvaneVerifyTextPassesEnd:
            std::snprintf(buffer, size,
                          "%s row %" PRIu32 " at offset %" PRIu64 ": the %s text at offset %" PRIu64
                          " (%" PRIu32 " bytes) runs past the end of the file (%" PRIu64 " bytes)",
                          family, r->row, r->row_offset, r->field, r->offset, r->length,
                          r->file_size);
            break;
        case OrvaneVerifyStartsNotRising:
            std::snprintf(buffer, size,
                          "%s row %" PRIu32 " at offset %" PRIu64
                          ": its start is not above the start of the row before",
                          family, r->row, r->row_offset);
            break;
        default:
            std::snprintf(buffer, size,
                          "%s index entry %" PRIu32 " at offset %" PRIu64
                          ": its last row lies past the table",
                          family, r->row, r->row_offset);
            break;
    }
}
