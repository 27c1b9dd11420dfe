// Orvane BIN writer: turns a list of address ranges and their field values into a
// well-formed database file of any type 1 to 26. Used by the tests and by orvane-build.
//
// - Ranges are given per family with inclusive ends, sorted and not overlapping. Gaps
//   between them (and before the first, after the last) become rows whose texts are "-"
//   and numbers 0, so each table covers its whole address space as the reader expects.
// - Texts are stored once in the text pool however many rows use them.
// - Only well-formed files are written; damaged files for tests are made by changing bytes.
// - C++ containers are used here (a build-time tool), not in the reader. Nothing throws
//   out of the Orvane_write_* functions: errors come back as false with a message.
#ifndef ORVANE_ENGINE_ORVANE_WRITER_H
#define ORVANE_ENGINE_ORVANE_WRITER_H

#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/format.h"

// One range and its values. texts is indexed by OrvaneField; the entries of latitude and
// longitude are ignored (the floats below are stored), elevation is stored as its text.
// Fields the database type lacks are ignored.
struct OrvaneWriterRange {
    int family;                                  // 4 or 6
    uint32_t ipv4_from, ipv4_to;                 // family 4, inclusive
    std::array<uint8_t, 16> ipv6_from, ipv6_to;  // family 6, network order, inclusive
    std::array<std::string, OrvaneFieldCount> texts;
    float latitude;
    float longitude;
};

struct OrvaneWriterOptions {
    uint8_t db_type = 1;
    uint8_t column_count = 0;  // 0: the type's highest column
    bool ipv6_table = false;   // write an IPv6 table even with no IPv6 ranges (all gap)
    bool ipv4_index = true;
    bool ipv6_index = true;  // only when there is an IPv6 table
    uint8_t format_code = 1;
    uint8_t header_byte_2 = 26;  // the header's date bytes: year, month, day
    uint8_t header_byte_3 = 12;
    uint8_t header_byte_4 = 22;
};

// What the writer laid out, for tests that change bytes on purpose.
struct OrvaneWriterLayout {
    uint32_t ipv4_count, ipv4_base, ipv6_count, ipv6_base;
    uint32_t ipv4_index_base, ipv6_index_base;
    uint32_t text_pool_offset;  // 0-based offset of the first text
    uint32_t ipv4_row_width, ipv6_row_width;
};

// A range with every text set to value (country_short gets its first two bytes).
OrvaneWriterRange Orvane_writer_ipv4_range(uint32_t from, uint32_t to, const std::string &value);
OrvaneWriterRange Orvane_writer_ipv6_range(const std::array<uint8_t, 16> &from,
                                           const std::array<uint8_t, 16> &to,
                                           const std::string &value);

// Streaming form, for large inputs: ranges are added one by one, each family in ascending
// order (the two families may interleave). Memory stays near the size of the output file.
struct OrvaneWriter;
OrvaneWriter *Orvane_writer_new(const OrvaneWriterOptions &options);
// Adds one range; false with a message when it is out of order, overlaps the previous range
// of its family, has from above to, a text over 255 bytes or a short country over 2 bytes.
bool Orvane_writer_add(OrvaneWriter *writer, const OrvaneWriterRange &range, std::string *error);
// Lays the file out into out. The writer can be freed afterwards, nothing else.
bool Orvane_writer_finish(OrvaneWriter *writer, std::vector<uint8_t> *out, std::string *error,
                          OrvaneWriterLayout *layout = nullptr);
void Orvane_writer_free(OrvaneWriter *writer);

// write(2), or a stand-in that fails or is interrupted on purpose (tests).
using OrvaneWriteCall = ssize_t (*)(int fd, const void *bytes, size_t count);

// Writes bytes to path through a temporary file in the same folder that is synced and
// renamed into place, then syncs the folder: a reader never sees half a file, and a power
// loss leaves the old file or the new one. The new file's mode is 0666 less the umask. On
// failure (error says why) the old file is untouched and no temporary file is left.
bool Orvane_write_file_atomically(const char *path, const std::vector<uint8_t> &bytes,
                                  std::string *error, OrvaneWriteCall write_call = ::write);

// One call for a whole list. On error returns false and sets error to a message naming the
// range by its 0-based index in ranges ("range 3: ...").
bool Orvane_write_database(const OrvaneWriterOptions &options,
                           const std::vector<OrvaneWriterRange> &ranges, std::vector<uint8_t> *out,
                           std::string *error, OrvaneWriterLayout *layout = nullptr);
bool Orvane_write_database_file(const char *path, const OrvaneWriterOptions &options,
                                const std::vector<OrvaneWriterRange> &ranges, std::string *error);

#endif
