// Streaming CSV reader (RFC 4180): fields separated by commas, records by CRLF or LF,
// fields optionally in double quotes, "" for a quote inside them; a quoted field may hold
// commas and line breaks. Reads in large blocks, so input of any size takes little memory.
//
// Leniencies, all deliberate: a UTF-8 byte order mark at the very start is skipped, a last
// record without a line end is accepted, and empty lines are skipped.
#ifndef ORVANE_BUILDER_CSV_READER_H
#define ORVANE_BUILDER_CSV_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OrvaneCsvReader {
    int fd = -1;
    bool owns_fd = false;
    std::vector<char> buffer;
    size_t at = 0, end = 0;  // unread bytes are buffer[at, end)
    bool eof = false;
    bool started = false;     // the byte order mark check is done
    uint64_t line = 1;        // physical line of the next byte
    uint64_t bytes_read = 0;  // consumed so far, for progress
    int read_error = 0;       // errno of a failed read
};

// One record. fields[0, count) are valid; the strings keep their capacity between
// records so that reading allocates nothing once warmed up.
struct OrvaneCsvRecord {
    std::vector<std::string> fields;
    size_t count = 0;
    uint64_t line = 0;  // physical line where the record starts
};

enum OrvaneCsvStatus { OrvaneCsvRecordRead, OrvaneCsvEnd, OrvaneCsvError };

// Opens path for reading, or standard input for "-". false with a message on failure.
bool Orvane_csv_open(OrvaneCsvReader *reader, const char *path, std::string *error,
                     size_t block_size = 1 << 20);
// Reads from a descriptor the caller keeps open.
void Orvane_csv_attach(OrvaneCsvReader *reader, int fd, size_t block_size = 1 << 20);
void Orvane_csv_close(OrvaneCsvReader *reader);

// True when the first block of input (read now, and kept for the first record) holds a NUL
// byte: binary data, not CSV text.
bool Orvane_csv_starts_with_nul(OrvaneCsvReader *reader);

// Reads the next record. OrvaneCsvError sets error to a message and error_line to the line
// it concerns (a quote out of place, an unterminated quoted field, a read failure).
OrvaneCsvStatus Orvane_csv_next(OrvaneCsvReader *reader, OrvaneCsvRecord *record,
                                std::string *error, uint64_t *error_line);

#endif
