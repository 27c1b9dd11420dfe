// The database writer. Layout of the files it writes:
//   header (64) | IPv4 index | IPv6 index | IPv4 rows + closing start | IPv6 rows + closing
//   start | text pool
// Rows keep text offsets relative to the pool until the pool's place is known at the end.
// A row is its start and a handle to its column words, which rows with equal values share;
// the file is laid out at the end and written out block by block, never held whole.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "engine/format.h"
#include "orvane/orvane_writer.h"

namespace {

using Start6 = std::array<uint8_t, 16>;

constexpr Start6 zero6{};
constexpr Start6 ones6 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A column as the writer keeps it until the pool is placed.
enum ColumnKind : uint8_t { ColumnUnused, ColumnText, ColumnFloat };

// Byte 0 is the most significant, so the carry runs from byte 15 upwards and stops at the first
// byte that does not wrap to 0. An address ending 00 FF becomes 01 00: byte 15 wraps, byte 14
// takes the carry. The all-ones address wraps to all zeros, which callers must rule out through
// v6_full.
Start6 plus_one(Start6 v) {
    for (int i = 15; i >= 0; --i) {
        if (++v[i] != 0) break;
    }
    return v;
}

}  // namespace

// State gathered between Orvane_writer_new and a finish call. Starts and row handles are parallel
// vectors, one entry of each per row, with the starts strictly rising from address 0. Rows refer
// to words by handle and text words refer to pool by offset, so equal values need storing only
// once.
struct OrvaneWriter {
    OrvaneWriterOptions options;
    uint32_t columns = 0;  // columns after the range start: column_count - 1
    // Indexed by file column minus 2: the range start counts as column 1, so column 2 is entry 0.
    // Entries no field claims stay ColumnUnused and are written as 0.
    ColumnKind kind[256] = {};
    int field_of_column[256] = {};  // the text field a column holds (country_short for country)

    std::vector<uint32_t> v4_starts;
    // Most significant byte first, so the array's own comparison is the numeric order of the
    // addresses; emit_file reverses the bytes on the way out.
    std::vector<Start6> v6_starts;
    std::vector<uint32_t> v4_rows, v6_rows;  // each row's handle into words
    // Handle h covers words h * columns up to (h + 1) * columns. A text word is an offset into
    // pool, a float word the number's bits.
    std::vector<uint32_t> words;             // `columns` words per handle
    // UINT32_MAX means the gap row's words are not stored yet; once they are, every gap row in
    // both tables shares this one handle.
    uint32_t gap_handle = UINT32_MAX;
    bool v4_any = false, v6_any = false;
    bool v4_full = false, v6_full = false;  // no address is left for a closing gap row
    uint32_t v4_next = 0;                   // first address after the last range
    Start6 v6_next{};

    // Texts as a length byte followed by the bytes, without a terminator. Entries are only
    // appended, so an offset once handed out keeps its meaning.
    std::vector<uint8_t> pool;
    std::unordered_map<std::string, uint32_t> texts;
    std::unordered_map<std::string, uint32_t> countries;  // short '\0' long
    size_t ranges_added = 0;
};

namespace {

// Returns false so that a caller can report and leave in one statement; a null error drops the
// message.
bool fail(std::string *error, const std::string &message) {
    if (error != nullptr) *error = message;
    return false;
}

// Stores each distinct text once and returns its offset in the pool. With 100 bytes in the pool, a
// new "Paris" gets offset 100 and takes 6 bytes, so the next entry starts at 106. The length must
// fit one byte, which check_texts ensures for callers' ranges; an empty text is a single 0 byte.
uint32_t pool_text(OrvaneWriter *w, const std::string &text) {
    auto found = w->texts.find(text);
    if (found != w->texts.end()) return found->second;
    uint32_t offset = uint32_t(w->pool.size());
    w->pool.push_back(uint8_t(text.size()));
    w->pool.insert(w->pool.end(), text.begin(), text.end());
    w->texts.emplace(text, offset);
    return offset;
}

// Short text in 3 bytes (length and up to two bytes), the long text right after it.
uint32_t pool_country(OrvaneWriter *w, const std::string &short_text,
                      const std::string &long_text) {
    // The NUL keeps the two parts apart in the key, so "A" with "BC" and "AB" with "C" do not
    // share an entry.
    std::string key = short_text + '\0' + long_text;
    auto found = w->countries.find(key);
    if (found != w->countries.end()) return found->second;
    uint32_t offset = uint32_t(w->pool.size());
    w->pool.push_back(uint8_t(short_text.size()));
    // The short text is padded to two bytes so that the long text's length byte lies exactly 3
    // after the offset, where a reader looks for it. "US" with "United States" is stored as 2, U,
    // S, 13 and then the 13 letters.
    for (size_t i = 0; i < 2; ++i) w->pool.push_back(i < short_text.size() ? short_text[i] : 0);
    w->pool.push_back(uint8_t(long_text.size()));
    w->pool.insert(w->pool.end(), long_text.begin(), long_text.end());
    w->countries.emplace(std::move(key), offset);
    return offset;
}

// Copies the bits instead of converting the value, so the column holds the binary32 itself.
uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Appends the column words of range (or of a gap row when range is null); their handle.
uint32_t append_columns(OrvaneWriter *w, const OrvaneWriterRange *range) {
    // Later gap rows reuse the first one's words, so filling holes costs a start and a handle but
    // no new column words.
    if (range == nullptr && w->gap_handle != UINT32_MAX) return w->gap_handle;
    std::vector<uint32_t> *out = &w->words;
    // The words already stored, divided by the words per handle: with 3 columns and 12 words the
    // new handle is 4. Taken before the loop appends, as it names the place where these words
    // begin.
    uint32_t handle = w->columns == 0 ? 0 : uint32_t(out->size() / w->columns);
    static const OrvaneWriterRange gap = [] {
        OrvaneWriterRange g{};
        for (auto &t : g.texts) t.assign(1, '-');
        g.texts[OrvaneFieldElevation].assign(1, '0');
        return g;
    }();
    const OrvaneWriterRange &r = range != nullptr ? *range : gap;
    for (uint32_t i = 0; i < w->columns; ++i) {
        // An unused column keeps this 0. It is not a text column, so emit_file does not add the
        // pool's position to it.
        uint32_t word = 0;
        int field = w->field_of_column[i];
        if (w->kind[i] == ColumnFloat) {
            word = float_bits(field == OrvaneFieldLatitude ? r.latitude : r.longitude);
        } else if (w->kind[i] == ColumnText && field == OrvaneFieldCountryShort) {
            // One word serves both country texts: the long one is found from the short one's
            // offset, so it has no column of its own.
            word =
                pool_country(w, r.texts[OrvaneFieldCountryShort], r.texts[OrvaneFieldCountryLong]);
        } else if (w->kind[i] == ColumnText) {
            word = pool_text(w, r.texts[field]);
        }
        out->push_back(word);
    }
    if (range == nullptr) w->gap_handle = handle;
    return handle;
}

// Must pass before append_columns sees a caller's range: the pool keeps lengths in one byte and a
// short country code in two, so longer texts would not fit. Only fields the type has columns for
// are checked; a long text in another field is ignored, since it is not written.
bool check_texts(const OrvaneWriter *w, const OrvaneWriterRange &r, std::string *error) {
    for (uint32_t i = 0; i < w->columns; ++i) {
        if (w->kind[i] != ColumnText) continue;
        int field = w->field_of_column[i];
        if (field == OrvaneFieldCountryShort) {
            if (r.texts[OrvaneFieldCountryShort].size() > 2) {
                return fail(error, "country short code over 2 bytes: \"" +
                                       r.texts[OrvaneFieldCountryShort] + "\"");
            }
            if (r.texts[OrvaneFieldCountryLong].size() > 255) {
                return fail(error, "country_long over 255 bytes");
            }
        } else if (r.texts[field].size() > 255) {
            return fail(error, std::string(orvane_fields[field].name) + " over 255 bytes");
        }
    }
    return true;
}

// Row that holds address a: the last row whose start is at most a.
template <typename T>
uint32_t row_of(const std::vector<T> &starts, const T &a) {
    // upper_bound finds the first start above a, and the row before it holds a. With starts 0,
    // 100, 200, address 150 gives position 2, so row 1. The subtraction needs starts[0] to be 0,
    // which the gap rows ensure once lay_out has closed the table.
    auto it = std::upper_bound(starts.begin(), starts.end(), a);
    return uint32_t(it - starts.begin()) - 1;
}

void write_index4(uint8_t *out, const std::vector<uint32_t> &starts) {
    for (uint32_t k = 0; k < ORVANE_INDEX_ENTRIES; ++k) {
        Orvane_store_u32le(out + k * 8, row_of(starts, k << 16));
        Orvane_store_u32le(out + k * 8 + 4, row_of(starts, k << 16 | 0xFFFF));
    }
}

void write_index6(uint8_t *out, const std::vector<Start6> &starts) {
    for (uint32_t k = 0; k < ORVANE_INDEX_ENTRIES; ++k) {
        // The lowest and highest address whose first two bytes are k: for k = 0x2001, 2001
        // followed by all zeros and 2001 followed by all ones.
        Start6 first{}, last = ones6;
        first[0] = last[0] = uint8_t(k >> 8);
        first[1] = last[1] = uint8_t(k);
        Orvane_store_u32le(out + k * 8, row_of(starts, first));
        Orvane_store_u32le(out + k * 8 + 4, row_of(starts, last));
    }
}

}  // namespace

// Gives every text field the same value, with the country short code cut to its first two bytes
// because check_texts refuses a longer one.
OrvaneWriterRange Orvane_writer_ipv4_range(uint32_t from, uint32_t to, const std::string &value) {
    OrvaneWriterRange r{};
    r.family = 4;
    r.ipv4_from = from;
    r.ipv4_to = to;
    for (auto &t : r.texts) t = value;
    r.texts[OrvaneFieldCountryShort] = value.substr(0, 2);
    return r;
}

OrvaneWriterRange Orvane_writer_ipv6_range(const std::array<uint8_t, 16> &from,
                                           const std::array<uint8_t, 16> &to,
                                           const std::string &value) {
    // Borrows the IPv4 form for its texts alone; the family is replaced below, so the zero IPv4
    // bounds are not used.
    OrvaneWriterRange r = Orvane_writer_ipv4_range(0, 0, value);
    r.family = 6;
    r.ipv6_from = from;
    r.ipv6_to = to;
    return r;
}

// Returns null for a type out of range, for too few columns to hold the type's fields, or when
// memory for the writer cannot be had. The caller owns the result and releases it with
// Orvane_writer_free.
OrvaneWriter *Orvane_writer_new(const OrvaneWriterOptions &options) {
    if (options.db_type < 1 || options.db_type > ORVANE_MAX_TYPE) return nullptr;
    int highest = Orvane_highest_column(options.db_type);
    // 0 asks for just the columns the type needs. A larger count is allowed and leaves the extra
    // columns unused, written as 0.
    int column_count = options.column_count != 0 ? options.column_count : highest;
    if (column_count < highest) return nullptr;

    auto *w = new (std::nothrow) OrvaneWriter;
    if (w == nullptr) return nullptr;
    w->options = options;
    w->options.column_count = uint8_t(column_count);
    w->columns = uint32_t(column_count - 1);
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        int c = Orvane_field_column(f, options.db_type);
        // Column 0 means the type lacks the field. The long country text is passed over because it
        // shares the short one's column and would otherwise replace it in field_of_column.
        if (c == 0 || f == OrvaneFieldCountryLong) continue;
        OrvaneFieldKind kind = orvane_field_formats[f].kind;
        w->kind[c - 2] = kind == OrvaneKindFloat ? ColumnFloat : ColumnText;
        w->field_of_column[c - 2] = f;
    }
    append_columns(w, nullptr);  // the gap row's texts lead the pool
    return w;
}

void Orvane_writer_free(OrvaneWriter *writer) {
    delete writer;
}

// The top address of each family is the closing start: a row starting there would hold an
// empty range, and the reader would answer its addresses from the row before.
constexpr const char *top_message =
    "range starts at the top address, which the closing start takes";

void Orvane_writer_reserve(OrvaneWriter *w, uint64_t ipv4_ranges, uint64_t ipv6_ranges) {
    // Each range may bring a gap row before it, and the tables close with one more.
    w->v4_starts.reserve(size_t(2 * ipv4_ranges + 1));
    w->v4_rows.reserve(size_t(2 * ipv4_ranges + 1));
    w->v6_starts.reserve(size_t(2 * ipv6_ranges + 1));
    w->v6_rows.reserve(size_t(2 * ipv6_ranges + 1));
}

// Stores a set of values once so that many ranges can use it: pass the handle to
// Orvane_writer_add_row for each. Only the texts and numbers of values are read, not its
// addresses. On failure handle is left as it was.
bool Orvane_writer_values(OrvaneWriter *w, const OrvaneWriterRange &values, uint32_t *handle,
                          std::string *error) {
    if (!check_texts(w, values, error)) return false;
    *handle = append_columns(w, &values);
    return true;
}

// Adds one range whose values are already stored, reading only the family and addresses from r.
// Ranges of one family must come in rising order without overlap, while the two families may be
// mixed freely. All checks come before the first push, so a refused range leaves both tables
// unchanged.
bool Orvane_writer_add_row(OrvaneWriter *w, const OrvaneWriterRange &r, uint32_t handle,
                           std::string *error) {
    ++w->ranges_added;
    // Multiplied in 64 bits so that a large handle cannot wrap into range. With 3 columns and 12
    // words, handles 0 to 3 pass and 4 is refused.
    if (w->columns != 0 && uint64_t(handle) * w->columns >= w->words.size()) {
        return fail(error, "no such values handle");
    }
    if (r.family == 4) {
        if (r.ipv4_from > r.ipv4_to) return fail(error, "from is above to");
        if (r.ipv4_from == 0xFFFFFFFFu) return fail(error, top_message);
        if (w->v4_full || (w->v4_any && r.ipv4_from < w->v4_next)) {
            return fail(error, "range is out of order or overlaps the previous one");
        }
        if (r.ipv4_from > w->v4_next || (!w->v4_any && r.ipv4_from > 0)) {
            w->v4_starts.push_back(w->v4_next);
            w->v4_rows.push_back(append_columns(w, nullptr));
        }
        w->v4_starts.push_back(r.ipv4_from);
        w->v4_rows.push_back(handle);
        w->v4_any = true;
        // 255.255.255.255 is searched one lower, so a range reaching 255.255.255.254 also
        // leaves nothing for a closing gap row.
        w->v4_full = r.ipv4_to >= 0xFFFFFFFEu;
        // Wraps to 0 when the range ends at the top address. v4_full is then set, and it is tested
        // before v4_next is compared.
        w->v4_next = r.ipv4_to + 1;
        return true;
    }
    if (r.family != 6) return fail(error, "family is neither 4 nor 6");
    if (r.ipv6_from > r.ipv6_to) return fail(error, "from is above to");
    if (r.ipv6_from == ones6) return fail(error, top_message);
    if (w->v6_full || (w->v6_any && r.ipv6_from < w->v6_next)) {
        return fail(error, "range is out of order or overlaps the previous one");
    }
    if (r.ipv6_from > w->v6_next || (!w->v6_any && r.ipv6_from > zero6)) {
        w->v6_starts.push_back(w->v6_next);
        w->v6_rows.push_back(append_columns(w, nullptr));
    }
    w->v6_starts.push_back(r.ipv6_from);
    w->v6_rows.push_back(handle);
    w->v6_any = true;
    // The same rule as for IPv4: after a range ending at the top address or one below it, a gap
    // row would start at or past the closing start.
    w->v6_full = r.ipv6_to == ones6 || plus_one(r.ipv6_to) == ones6;
    w->v6_next = plus_one(r.ipv6_to);
    return true;
}

bool Orvane_writer_add(OrvaneWriter *w, const OrvaneWriterRange &r, std::string *error) {
    // The order is checked before the values are stored, so a refused range stores nothing.
    if (!check_texts(w, r, error)) {
        // Orvane_writer_add_row counts the other attempts; this one does not reach it.
        ++w->ranges_added;
        return false;
    }
    // The length before this range's words, to which the vector is cut back if the range is
    // refused.
    size_t words = w->words.size();
    uint32_t handle = append_columns(w, &r);
    if (Orvane_writer_add_row(w, r, handle, error)) return true;
    w->words.resize(words);
    return false;
}

namespace {

// Writes the file in order, block by block, through emit.
struct Emitter {
    bool (*emit)(void *context, const uint8_t *bytes, size_t size);
    void *context;
    // Its capacity, reserved by whoever builds the Emitter, is the block size. put flushes before
    // the contents would outgrow it, so the vector does not reallocate.
    std::vector<uint8_t> block;
    bool ok = true;
    void put(const uint8_t *bytes, size_t size) {
        if (!ok) return;
        // Earlier bytes must leave first to keep the file in order. With a capacity of 65536 and
        // 65000 bytes waiting, a piece of 600 flushes the 65000 and then starts the next block.
        if (block.size() + size > block.capacity()) flush();
        // A piece as large as a block, such as a big pool, goes out directly without being copied.
        if (size >= block.capacity()) {
            ok = emit(context, bytes, size);
            return;
        }
        block.insert(block.end(), bytes, bytes + size);
    }
    void flush() {
        if (ok && !block.empty()) ok = emit(context, block.data(), block.size());
        // clear keeps the capacity, which put goes by.
        block.clear();
    }
};

// Closes both tables and computes where everything goes. false when it passes 4 GiB.
bool lay_out(OrvaneWriter *w, OrvaneWriterLayout *layout, uint64_t *size, std::string *error) {
    // Close both tables: a gap row up to the top address where the last range stops short.
    if (!w->v4_full) {
        w->v4_starts.push_back(w->v4_next);
        w->v4_rows.push_back(append_columns(w, nullptr));
        // Marks the table closed, so a second finish adds no further gap row and later ranges are
        // refused.
        w->v4_full = true;
    }
    // An IPv6 table that was asked for but got no ranges still has one row, a gap row covering all
    // addresses from zero.
    bool has_v6 = w->v6_any || w->options.ipv6_table;
    if (has_v6 && !w->v6_full) {
        w->v6_starts.push_back(w->v6_next);
        w->v6_rows.push_back(append_columns(w, nullptr));
        w->v6_full = true;
    }

    OrvaneWriterLayout L{};
    // The start and each column take 4 bytes; an IPv6 start takes 16, hence the 12 more. With 3
    // columns after the start the rows are 16 and 28 bytes wide.
    L.ipv4_row_width = (w->columns + 1) * 4;
    L.ipv6_row_width = L.ipv4_row_width + 12;
    L.ipv4_count = uint32_t(w->v4_starts.size());
    L.ipv6_count = has_v6 ? uint32_t(w->v6_starts.size()) : 0;

    uint64_t at = ORVANE_HEADER_SIZE;  // 0-based offsets while laying out
    if (w->options.ipv4_index) {
        // Stored positions count from 1, which leaves 0 to mean that the part is absent. An index
        // directly after the 64-byte header has base 65.
        L.ipv4_index_base = uint32_t(at + 1);
        at += ORVANE_INDEX_SIZE;
    }
    if (has_v6 && w->options.ipv6_index) {
        L.ipv6_index_base = uint32_t(at + 1);
        at += ORVANE_INDEX_SIZE;
    }
    uint64_t v4_at = at;
    // The closing start has no columns, so it adds 4 bytes here and 16 in the IPv6 table.
    at += uint64_t(L.ipv4_count) * L.ipv4_row_width + 4;
    uint64_t v6_at = at;
    if (has_v6) at += uint64_t(L.ipv6_count) * L.ipv6_row_width + 16;
    uint64_t pool_at = at;
    at += w->pool.size();
    // Positions and text offsets are 32-bit.
    if (at > UINT32_MAX) return fail(error, "the database would pass 4 GiB");
    L.ipv4_base = uint32_t(v4_at + 1);
    L.ipv6_base = has_v6 ? uint32_t(v6_at + 1) : 0;
    L.text_pool_offset = uint32_t(pool_at);
    *layout = L;
    *size = at;
    return true;
}

// Emits the parts in the very order and sizes lay_out counted. Nothing is positioned by seeking,
// so a change to one of the two functions must be matched in the other, or the bases in the header
// point to the wrong bytes.
void emit_file(OrvaneWriter *w, const OrvaneWriterLayout &L, Emitter *out) {
    uint8_t header[ORVANE_HEADER_SIZE] = {};
    header[OrvaneHeaderDbType] = w->options.db_type;
    header[OrvaneHeaderColumnCount] = w->options.column_count;
    header[OrvaneHeaderByte2] = w->options.header_byte_2;
    header[OrvaneHeaderByte3] = w->options.header_byte_3;
    header[OrvaneHeaderByte4] = w->options.header_byte_4;
    Orvane_store_u32le(header + OrvaneHeaderIpv4Count, L.ipv4_count);
    Orvane_store_u32le(header + OrvaneHeaderIpv4Base, L.ipv4_base);
    Orvane_store_u32le(header + OrvaneHeaderIpv6Count, L.ipv6_count);
    Orvane_store_u32le(header + OrvaneHeaderIpv6Base, L.ipv6_base);
    Orvane_store_u32le(header + OrvaneHeaderIpv4IndexBase, L.ipv4_index_base);
    Orvane_store_u32le(header + OrvaneHeaderIpv6IndexBase, L.ipv6_index_base);
    header[OrvaneHeaderFormatCode] = w->options.format_code;
    out->put(header, sizeof header);

    std::vector<uint8_t> index;
    if (L.ipv4_index_base != 0) {
        index.assign(ORVANE_INDEX_SIZE, 0);
        write_index4(index.data(), w->v4_starts);
        out->put(index.data(), index.size());
    }
    if (L.ipv6_index_base != 0) {
        index.assign(ORVANE_INDEX_SIZE, 0);
        write_index6(index.data(), w->v6_starts);
        out->put(index.data(), index.size());
    }

    uint32_t pool_at = L.text_pool_offset;
    // Room for the widest row: a 16-byte start and 256 words.
    uint8_t row[16 + 4 * 256];
    auto put_columns = [&](uint8_t *at, uint32_t handle) {
        const uint32_t *words = w->words.data() + size_t(handle) * w->columns;
        for (uint32_t i = 0; i < w->columns; ++i) {
            uint32_t word = words[i];
            // Turns a pool offset into a file offset: with the pool at 5000, word 120 is written
            // as 5120. lay_out has kept the whole file within 32 bits, so the sum cannot wrap. The
            // stored words stay relative to the pool.
            if (w->kind[i] == ColumnText) word += pool_at;
            Orvane_store_u32le(at + i * 4, word);
        }
    };
    for (size_t n = 0; n < w->v4_starts.size(); ++n) {
        Orvane_store_u32le(row, w->v4_starts[n]);
        put_columns(row + 4, w->v4_rows[n]);
        out->put(row, L.ipv4_row_width);
    }
    // The closing start ends the last row, as each start ends the row before it.
    Orvane_store_u32le(row, 0xFFFFFFFFu);
    out->put(row, 4);
    if (L.ipv6_count != 0) {
        for (size_t n = 0; n < w->v6_starts.size(); ++n) {
            for (int i = 0; i < 16; ++i) row[i] = w->v6_starts[n][15 - i];  // LSB first
            put_columns(row + 16, w->v6_rows[n]);
            out->put(row, L.ipv6_row_width);
        }
        std::memset(row, 0xFF, 16);
        out->put(row, 16);
    }
    out->put(w->pool.data(), w->pool.size());
    // The last bytes, too few to fill a block, are still waiting in it.
    out->flush();
}

bool append_bytes(void *context, const uint8_t *bytes, size_t size) {
    auto *out = static_cast<std::vector<uint8_t> *>(context);
    out->insert(out->end(), bytes, bytes + size);
    return true;
}

struct FileFill {
    OrvaneWriter *writer;
    OrvaneWriterLayout layout;
};

// Writes the file to fd in blocks of 1 MiB. The Emitter holds the address of the parameter fd,
// which is valid because the Emitter does not outlive this call.
bool fill_file(void *context, int fd) {
    auto *fill = static_cast<FileFill *>(context);
    Emitter out{[](void *c, const uint8_t *bytes, size_t size) {
                    return Orvane_write_all(*static_cast<int *>(c), bytes, size);
                },
                &fd,
                {}};
    out.block.reserve(1 << 20);
    emit_file(fill->writer, fill->layout, &out);
    return out.ok;
}

}  // namespace

bool Orvane_writer_finish(OrvaneWriter *w, std::vector<uint8_t> *out, std::string *error,
                          OrvaneWriterLayout *layout_out) {
    OrvaneWriterLayout L;
    uint64_t size;
    if (!lay_out(w, &L, &size, error)) return false;
    out->clear();
    // lay_out has given the exact size, so append_bytes does not make the vector grow again.
    out->reserve(size);
    Emitter emitter{append_bytes, out, {}};
    emitter.block.reserve(1 << 16);
    emit_file(w, L, &emitter);
    if (layout_out != nullptr) *layout_out = L;
    return true;
}

bool Orvane_writer_finish_file(OrvaneWriter *w, const char *path, std::string *error,
                               OrvaneWriterLayout *layout_out, uint64_t *size,
                               OrvaneWriterFailure *failure) {
    FileFill fill{w, {}};
    uint64_t bytes;
    // The layout comes first, so a database that is too large is refused before the path is
    // touched. failure is set only when the call fails, layout_out and size only when it succeeds.
    if (!lay_out(w, &fill.layout, &bytes, error)) {
        if (failure != nullptr) *failure = OrvaneWriterTooLarge;
        return false;
    }
    if (!Orvane_write_file_atomically_with(path, fill_file, &fill, error)) {
        if (failure != nullptr) *failure = OrvaneWriterUnwritable;
        return false;
    }
    if (layout_out != nullptr) *layout_out = fill.layout;
    if (size != nullptr) *size = bytes;
    return true;
}

bool Orvane_write_database(const OrvaneWriterOptions &options,
                           const std::vector<OrvaneWriterRange> &ranges, std::vector<uint8_t> *out,
                           std::string *error, OrvaneWriterLayout *layout) {
    OrvaneWriter *w = Orvane_writer_new(options);
    if (w == nullptr) return fail(error, "unknown database type or too few columns");
    bool ok = true;
    for (size_t i = 0; ok && i < ranges.size(); ++i) {
        std::string why;
        ok = Orvane_writer_add(w, ranges[i], &why);
        // Names the refused range by its position in ranges, counted from 0, ahead of the writer's
        // own reason; the loop then stops.
        if (!ok) fail(error, "range " + std::to_string(i) + ": " + why);
    }
    // Skipped after a refused range, so out keeps what it held. The writer is freed either way.
    ok = ok && Orvane_writer_finish(w, out, error, layout);
    Orvane_writer_free(w);
    return ok;
}

// Builds the whole database in memory before writing it, so a refused range leaves path untouched.
// Orvane_writer_finish_file writes block by block instead.
bool Orvane_write_database_file(const char *path, const OrvaneWriterOptions &options,
                                const std::vector<OrvaneWriterRange> &ranges, std::string *error) {
    std::vector<uint8_t> bytes;
    return Orvane_write_database(options, ranges, &bytes, error) &&
           Orvane_write_file_atomically(path, bytes, error);
}
