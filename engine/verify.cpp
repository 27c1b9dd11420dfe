// Verifying a whole database in one pass. Opening checks only that the tables lie inside
// the file; a copy cut short in its text pool still opens, and its lookups then read empty
// texts where the file was cut. This pass finds such damage before a server relies on the
// file: it walks every row of both tables once, in order, checking each text the type's
// fields point at, the rising row starts, and the index entries.
#include "engine/verify.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/format.h"

namespace {

using TextColumn = OrvaneVerifyColumn;
using Table = OrvaneVerifyTable;

struct Pass {
    const uint8_t *bytes;
    uint64_t size;
    const TextColumn *columns;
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

// The row's columns after the range start as 32-bit lanes: what each lane's text pointer gets
// added (the long country text's skip) and whether the lane is a text pointer at all (all
// ones). Four lanes at a time tell whether every text of a row begins below a bound.
struct Lanes {
    uint32_t count;  // whole groups of four lanes; the rest is checked one by one
    uint32_t skip[256];
    uint32_t text[256];
};

void lanes_of(const Pass &pass, const Table &table, Lanes *lanes) {
    uint32_t columns = (table.row_width - table.start_width) / 4;
    lanes->count = columns / 4 * 4;
    std::memset(lanes->skip, 0, sizeof lanes->skip);
    std::memset(lanes->text, 0, sizeof lanes->text);
    for (int c = 0; c < pass.column_count; ++c) {
        uint32_t lane = pass.columns[c].at / 4;
        lanes->skip[lane] = pass.columns[c].skip;
        lanes->text[lane] = ~0u;
    }
}

// Does every text pointer of the row's columns, its skip added (wrapping as the reader's
// does), lie below bound? Four lanes at a time; the lanes past the last whole group in one
// more group that ends with the row (it reads some lanes twice and nothing past the row), or
// one by one in a row of fewer than four.
bool texts_below(const uint8_t *columns, const Lanes &lanes, uint32_t lane_total, uint32_t bound) {
    uint32_t from = 0;
#if defined(__SSE2__)
    if (lane_total >= 4) {
        const __m128i bias = _mm_set1_epi32(int32_t(0x80000000u));
        // Unsigned v >= bound, as signed comparisons of biased values: v > bound - 1.
        const __m128i last = _mm_set1_epi32(int32_t((bound - 1) ^ 0x80000000u));
        __m128i outside = _mm_setzero_si128();
        auto group = [&](uint32_t lane) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(columns + 4 * lane));
            v = _mm_add_epi32(
                v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(lanes.skip + lane)));
            __m128i above = _mm_cmpgt_epi32(_mm_xor_si128(v, bias), last);
            __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lanes.text + lane));
            outside = _mm_or_si128(outside, _mm_and_si128(above, text));
        };
        for (uint32_t lane = 0; lane < lanes.count; lane += 4) group(lane);
        if (lanes.count < lane_total) group(lane_total - 4);
        return _mm_movemask_epi8(outside) == 0;
    }
#endif
    for (uint32_t lane = from; lane < lane_total; ++lane) {
        if (lanes.text[lane] != 0 &&
            Orvane_load_u32le(columns + 4 * lane) + lanes.skip[lane] >= bound) {
            return false;
        }
    }
    return true;
}

// Checks rows [from, to) of table; -1 at the first fault. With loaded below the file's size
// (a load still under way) a row whose text needs its length byte read stops the check
// before it: 1, and *stopped names that row.
int verify_rows(Pass &pass, const Table &table, uint32_t from, uint32_t to, uint64_t loaded,
                uint32_t *stopped) {
    // A text is a length byte and at most 255 bytes, so one that begins 256 bytes or more
    // before the end of the file lies inside it: only pointers into the last 256 bytes need
    // their length byte read. The pass then reads the row tables alone, in order, instead of
    // a byte of the text pool at random for every text of every row.
    uint64_t sure_below = pass.size >= 256 ? pass.size - 255 : 0;
    // Pointers are 32-bit: below a bound past them, every one is.
    bool all_sure = sure_below > UINT32_MAX;
    uint32_t bound = all_sure ? 0 : uint32_t(sure_below);
    auto *lanes = static_cast<Lanes *>(std::malloc(sizeof(Lanes)));
    if (lanes != nullptr) lanes_of(pass, table, lanes);
    uint32_t lane_total = (table.row_width - table.start_width) / 4;
    uint64_t row_offset = uint64_t(table.base) - 1 + uint64_t(from) * table.row_width;
    for (uint32_t n = from; n < to; ++n, row_offset += table.row_width) {
        const uint8_t *row = pass.bytes + row_offset;
        // The next start is row n + 1's, or the closing start after the last row; opening
        // checked that it lies inside the file.
        if (!start_below(row, row + table.row_width, table.start_width)) {
            std::free(lanes);
            return fail(pass, OrvaneVerifyStartsNotRising, table, n + 1,
                        row_offset + table.row_width);
        }
        const uint8_t *columns = row + table.start_width;
        // The common row: every text begins early enough to end inside the file.
        if (all_sure || (lanes != nullptr && texts_below(columns, *lanes, lane_total, bound))) {
            continue;
        }
        for (int c = 0; c < pass.column_count; ++c) {
            const TextColumn &column = pass.columns[c];
            // Wraps as the reader's does.
            uint32_t offset = Orvane_load_u32le(columns + column.at) + column.skip;
            if (offset < sure_below) continue;
            if (offset < pass.size && offset >= loaded) {
                *stopped = n;
                std::free(lanes);
                return 1;
            }
            if (offset >= pass.size || 1 + uint64_t(pass.bytes[offset]) > pass.size - offset) {
                std::free(lanes);
                return text_fault(pass, table, n, row_offset, column, offset);
            }
        }
    }
    std::free(lanes);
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

// The tables a pass checks, in the order their faults are reported: an IPv4-only file's IPv6
// fields are not read by lookups, nor here.
int tables_of(const OrvaneDatabase *db, Table *tables) {
    uint32_t w4 = uint32_t(db->column_count) * 4;
    tables[0] = Table{4, db->ipv4_base, db->ipv4_count, w4, 4, db->ipv4_index_base};
    tables[1] = Table{6, db->ipv6_base, db->ipv6_count, w4 + 12, 16, db->ipv6_index_base};
    return db->ipv6_count == 0 ? 1 : 2;
}

}  // namespace

int Orvane_verify_bytes(const OrvaneDatabase *db, const uint8_t *bytes, uint64_t size,
                        OrvaneVerifyReport *report) {
    TextColumn columns[OrvaneFieldCount];
    Pass pass{bytes, size, columns, text_columns(db, columns), report};
    Table tables[2];
    int count = tables_of(db, tables);
    for (int t = 0; t < count; ++t) {
        const Table &table = tables[t];
        uint32_t stopped;
        if (verify_rows(pass, table, 0, table.count, size, &stopped) != 0 ||
            verify_index(pass, table) != 0) {
            return -1;
        }
    }
    return 0;
}

void Orvane_verify_stream_begin(OrvaneVerifyStream *stream, const OrvaneDatabase *database,
                                const uint8_t *bytes, uint64_t size) {
    *stream = OrvaneVerifyStream{};
    stream->bytes = bytes;
    stream->size = size;
    stream->column_count = text_columns(database, stream->columns);
    stream->table_count = tables_of(database, stream->tables);
}

void Orvane_verify_stream_feed(OrvaneVerifyStream *stream, uint64_t loaded) {
    for (int t = 0; t < stream->table_count; ++t) {
        const Table &table = stream->tables[t];
        OrvaneVerifyReport &report = stream->reports[t];
        if (report.problem != OrvaneVerifyOk) continue;
        // Row n is checked with the start after it.
        uint64_t first = uint64_t(table.base) - 1;
        uint64_t rows = 0;
        if (loaded >= first + table.row_width + table.start_width) {
            rows = (loaded - first - table.start_width) / table.row_width;
        }
        uint32_t to = rows < table.count ? uint32_t(rows) : table.count;
        if (stream->next[t] >= to) continue;
        Pass pass{stream->bytes, stream->size, stream->columns, stream->column_count, &report};
        uint32_t stopped = to;
        // A fault leaves its report; a row that waits for the file's end is taken up again.
        verify_rows(pass, table, stream->next[t], to, loaded, &stopped);
        stream->next[t] = stopped;
    }
}

int Orvane_verify_stream_finish(OrvaneVerifyStream *stream, OrvaneVerifyReport *report) {
    Orvane_verify_stream_feed(stream, stream->size);
    for (int t = 0; t < stream->table_count; ++t) {
        const Table &table = stream->tables[t];
        *report = stream->reports[t];
        report->file_size = stream->size;
        if (report->problem != OrvaneVerifyOk) return -1;
        Pass pass{stream->bytes, stream->size, stream->columns, stream->column_count, report};
        if (verify_index(pass, table) != 0) return -1;
    }
    *report = OrvaneVerifyReport{};
    report->file_size = stream->size;
    return 0;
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
