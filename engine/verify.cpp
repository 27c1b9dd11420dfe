// Verifying a whole database in one pass. Opening checks only that the tables lie inside
// the file; a copy cut short in its text pool still opens, and its lookups then read empty
// texts where the file was cut. This pass finds such damage before a server relies on the
// file: it walks every row of both tables once, in order, checking each text the type's
// fields point at, the rising row starts, and the index entries.
#include "engine/verify.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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

// Rows are checked in batches, each batch as one stream of 32-bit lanes (a row is a whole
// number of lanes) against a limit per lane: for a text pointer the largest one whose text
// surely ends inside the file, its skip taken off; for every other lane (the start, numbers,
// columns no field of the type reads as a text) all ones. A batch whose lanes all lie at or
// below their limits and whose starts rise is sound; any other is checked row by row, which
// alone reports: the batches change nothing of what is found, only how fast.
constexpr uint32_t BATCH_ROWS = 16;  // at most
constexpr uint32_t BIAS = 0x80000000u;

using LanesAbove = OrvaneLanesAbove;

// Starts are stored least significant byte first in both families.
inline unsigned start_below_flag(const uint8_t *a, const uint8_t *b, uint32_t width) {
    if (width == 4) return Orvane_load_u32le(a) < Orvane_load_u32le(b);
    uint64_t a_high = load_u64le(a + 8), b_high = load_u64le(b + 8);
    return unsigned(a_high < b_high) |
           (unsigned(a_high == b_high) & unsigned(load_u64le(a) < load_u64le(b)));
}

// Is any of the `lanes` 32-bit lanes from p above its biased limit? Unsigned v > limit, as a
// signed comparison of biased values; the lanes after the last whole vector one by one.
unsigned lanes_above_portable(const uint8_t *p, const uint32_t *limit, uint32_t lanes) {
    uint32_t lane = 0;
    unsigned outside = 0;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi32(int32_t(BIAS));
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    auto above = [&](uint32_t at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4 * at));
        __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i *>(limit + at));
        return _mm_cmpgt_epi32(_mm_xor_si128(v, bias), l);
    };
    // Two accumulators, so that one lane's comparison need not wait for the one before.
    for (; lane + 8 <= lanes; lane += 8) {
        a = _mm_or_si128(a, above(lane));
        b = _mm_or_si128(b, above(lane + 4));
    }
    if (lane + 4 <= lanes) {
        a = _mm_or_si128(a, above(lane));
        lane += 4;
    }
    outside = unsigned(_mm_movemask_epi8(_mm_or_si128(a, b)));
#endif
    for (; lane < lanes; ++lane) {
        outside |= unsigned(Orvane_load_u32le(p + 4 * lane) > (limit[lane] ^ BIAS));
    }
    return outside;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same, eight lanes at a time, where the processor has them (chosen when it runs: the
// engine is built for every x86-64).
__attribute__((target("avx2"))) unsigned lanes_above_avx2(const uint8_t *p, const uint32_t *limit,
                                                          uint32_t lanes) {
    const __m256i bias = _mm256_set1_epi32(int32_t(BIAS));
    __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
    auto above = [&](uint32_t at) __attribute__((target("avx2"))) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 4 * at));
        __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(limit + at));
        return _mm256_cmpgt_epi32(_mm256_xor_si256(v, bias), l);
    };
    uint32_t lane = 0;
    for (; lane + 16 <= lanes; lane += 16) {
        a = _mm256_or_si256(a, above(lane));
        b = _mm256_or_si256(b, above(lane + 8));
    }
    if (lane + 8 <= lanes) {
        a = _mm256_or_si256(a, above(lane));
        lane += 8;
    }
    unsigned outside = unsigned(_mm256_movemask_epi8(_mm256_or_si256(a, b)));
    return outside | lanes_above_portable(p + 4 * lane, limit + lane, lanes - lane);
}
#endif

}  // namespace

OrvaneLanesAbove Orvane_lanes_above_way(int way) {
    if (way == 0) return lanes_above_portable;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (way == 1 && __builtin_cpu_supports("avx2")) return lanes_above_avx2;
#endif
    return nullptr;
}

namespace {

// The processor's fastest lanes_above, chosen once.
LanesAbove lanes_above() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const LanesAbove chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? lanes_above_avx2 : lanes_above_portable;
    }();
    return chosen;
#else
    return lanes_above_portable;
#endif
}

// The lanes of a batch's limits: on the stack, since a small block from the heap would be
// kept by the allocator's cache of the thread that verified, above blocks freed before it,
// and hold them too.
constexpr uint32_t LIMIT_LANES = 1024;

struct Limits {
    LanesAbove above;
    bool usable;    // false: every row takes the exact check
    uint32_t rows;  // in a batch: as many as LIMIT_LANES hold, at most BATCH_ROWS
    // The row's pattern repeated for each row of a batch, each lane biased by 2^31 so that
    // signed comparisons order them as the unsigned pointers.
    uint32_t limit[LIMIT_LANES];
};

// sure_below: a text that begins below it ends inside the file.
void limits_of(const Pass &pass, const Table &table, uint64_t sure_below, Limits *limits) {
    limits->above = lanes_above();
    uint32_t per_row = table.row_width / 4;  // at most 258: column_count is one byte
    limits->rows = LIMIT_LANES / per_row < BATCH_ROWS ? LIMIT_LANES / per_row : BATCH_ROWS;
    for (uint32_t lane = 0; lane < LIMIT_LANES; ++lane) limits->limit[lane] = ~0u ^ BIAS;
    limits->usable = true;
    // Pointers are 32-bit: below a bound past them, every one is.
    if (sure_below > UINT32_MAX) return;
    uint32_t bound = uint32_t(sure_below);
    for (int c = 0; c < pass.column_count; ++c) {
        const TextColumn &column = pass.columns[c];
        // pointer <= bound - 1 - skip: the pointer plus its skip lies below bound without
        // wrapping. A bound too small for that sends every row to the exact check.
        if (bound < column.skip + 1) limits->usable = false;
        uint32_t lane = (table.start_width + column.at) / 4;
        for (uint32_t r = 0; r < limits->rows; ++r) {
            limits->limit[r * per_row + lane] = (bound - 1 - column.skip) ^ BIAS;
        }
    }
}

// Do the `rows` rows (at most limits.rows) from row all pass at once: each start below the
// next, and every lane within its limit? No branch depends on the bytes.
bool batch_sound(const uint8_t *row, uint32_t rows, const Table &table, const Limits &limits) {
    const uint32_t width = table.row_width;
    unsigned rising = 1;
    for (uint32_t r = 0; r < rows; ++r) {
        rising &= start_below_flag(row + r * width, row + (r + 1) * width, table.start_width);
    }
    return rising != 0 && limits.above(row, limits.limit, rows * width / 4) == 0;
}

// The exact check of row n at row_offset: 0 sound, -1 at a fault (reported).
int check_row(Pass &pass, const Table &table, uint32_t n, uint64_t row_offset,
              uint64_t sure_below) {
    const uint8_t *row = pass.bytes + row_offset;
    // The next start is row n + 1's, or the closing start after the last row; opening
    // checked that it lies inside the file.
    if (start_below_flag(row, row + table.row_width, table.start_width) == 0) {
        return fail(pass, OrvaneVerifyStartsNotRising, table, n + 1, row_offset + table.row_width);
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
    return 0;
}

// Checks rows [from, to) of table; -1 at the first fault.
int verify_rows(Pass &pass, const Table &table, uint32_t from, uint32_t to) {
    // A text that begins before the file's last ORVANE_VERIFY_TAIL bytes lies inside it: only
    // pointers into them need their length byte read. The pass then reads the row tables
    // alone, in order, instead of a byte of the text pool at random for every text of every
    // row.
    uint64_t sure_below =
        pass.size >= ORVANE_VERIFY_TAIL ? pass.size - (ORVANE_VERIFY_TAIL - 1) : 0;
    Limits limits;
    limits_of(pass, table, sure_below, &limits);
    uint64_t row_offset = uint64_t(table.base) - 1 + uint64_t(from) * table.row_width;
    int status = 0;
    uint32_t n = from;
    while (n < to && status == 0) {
        uint32_t rows = to - n < limits.rows ? to - n : limits.rows;
        if (limits.usable && batch_sound(pass.bytes + row_offset, rows, table, limits)) {
            n += rows;
            row_offset += uint64_t(rows) * table.row_width;
            continue;
        }
        for (uint32_t end = n + rows; n < end; ++n, row_offset += table.row_width) {
            status = check_row(pass, table, n, row_offset, sure_below);
            if (status != 0) break;
        }
    }
    return status;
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
        if (verify_rows(pass, table, 0, table.count) != 0 || verify_index(pass, table) != 0) {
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
        // A fault leaves its report.
        verify_rows(pass, table, stream->next[t], to);
        stream->next[t] = to;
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
