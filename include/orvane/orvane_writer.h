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
// - A C++ interface of the static library (orvane_writer), for the builder and the tests:
//   not part of liborvane.so.1, and empty to a C compiler.
#ifndef ORVANE_ORVANE_WRITER_H
#define ORVANE_ORVANE_WRITER_H
#ifdef __cplusplus

#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/fields.h"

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
// order (the two families may interleave). Memory stays near the size of the output file,
// less where rows share values (Orvane_writer_values).
struct OrvaneWriter;
OrvaneWriter *Orvane_writer_new(const OrvaneWriterOptions &options);
// Adds one range; false with a message when it is out of order, overlaps the previous range
// of its family, has from above to, a text over 255 bytes or a short country over 2 bytes.
bool Orvane_writer_add(OrvaneWriter *writer, const OrvaneWriterRange &range, std::string *error);
// Room for up to that many ranges per family, so that the tables never move while they
// grow (memory that the rows do not fill is never touched).
void Orvane_writer_reserve(OrvaneWriter *writer, uint64_t ipv4_ranges, uint64_t ipv6_ranges);
// For many ranges that share few distinct values: stores the column words of values once
// (its range ends are ignored) and gives their handle, for Orvane_writer_add_row. false
// with a message for a text over 255 bytes or a short country over 2 bytes.
bool Orvane_writer_values(OrvaneWriter *writer, const OrvaneWriterRange &values, uint32_t *handle,
                          std::string *error);
// Adds the range of ends (family and ends only) with the values of handle; the order rules
// of Orvane_writer_add.
bool Orvane_writer_add_row(OrvaneWriter *writer, const OrvaneWriterRange &ends, uint32_t handle,
                           std::string *error);
// Lays the file out into out. The writer can be freed afterwards, nothing else.
bool Orvane_writer_finish(OrvaneWriter *writer, std::vector<uint8_t> *out, std::string *error,
                          OrvaneWriterLayout *layout = nullptr);
// Why Orvane_writer_finish_file failed: the ranges need a file past the 4 GiB that the
// format's 32-bit offsets address, so no file can hold them (a fault of the input, nothing
// was written), or the file could not be written.
enum OrvaneWriterFailure { OrvaneWriterTooLarge, OrvaneWriterUnwritable };
// The same, written straight to path as Orvane_write_file_atomically does, without the
// whole file in memory; size gets the file's size, failure why it failed.
bool Orvane_writer_finish_file(OrvaneWriter *writer, const char *path, std::string *error,
                               OrvaneWriterLayout *layout = nullptr, uint64_t *size = nullptr,
                               OrvaneWriterFailure *failure = nullptr);
void Orvane_writer_free(OrvaneWriter *writer);

// write(2), or a stand-in that fails or is interrupted on purpose (tests).
using OrvaneWriteCall = ssize_t (*)(int fd, const void *bytes, size_t count);

// Writes bytes to path through a temporary file in the same folder that is synced and
// renamed into place, then syncs the folder: a reader never sees half a file, and a power
// loss leaves the old file or the new one. The new file's mode is 0666 less the umask. On
// failure (error says why) the old file is untouched and no temporary file is left. An
// interrupt, hang-up or termination during the write stops it the same way, and takes
// effect once the temporary file is gone.
bool Orvane_write_file_atomically(const char *path, const std::vector<uint8_t> &bytes,
                                  std::string *error, OrvaneWriteCall write_call = ::write);
// The same with the content written by fill into the temporary file's descriptor; fill
// returns false with errno set when it cannot write.
bool Orvane_write_file_atomically_with(const char *path, bool (*fill)(void *context, int fd),
                                       void *context, std::string *error);
// Writes all of bytes to fd through as many calls as it takes, repeating interrupted ones.
// False with errno set (ENOSPC when the device takes no more; EINTR when an ending signal
// is held during an atomic write).
bool Orvane_write_all(int fd, const uint8_t *bytes, size_t size,
                      OrvaneWriteCall write_call = ::write);

// One call for a whole list. On error returns false and sets error to a message naming the
// range by its 0-based index in ranges ("range 3: ...").
bool Orvane_write_database(const OrvaneWriterOptions &options,
                           const std::vector<OrvaneWriterRange> &ranges, std::vector<uint8_t> *out,
                           std::string *error, OrvaneWriterLayout *layout = nullptr);
bool Orvane_write_database_file(const char *path, const OrvaneWriterOptions &options,
                                const std::vector<OrvaneWriterRange> &ranges, std::string *error);

#endif  // __cplusplus
#endif
