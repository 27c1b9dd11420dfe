// The reader is a small state machine fed one byte at a time from a block buffer; a record
// may span any number of blocks.
#include "builder/csv_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Bytes are returned as 0 to 255, so -1 cannot be mistaken for one.
constexpr int kNoByte = -1;

// Refills the buffer when it is empty; kNoByte at the end of input or on a read error.
int peek_byte(OrvaneCsvReader *r) {
    // A refill overwrites the buffer, so no pointer into it may be kept across a call. End of
    // input and a read error both set eof and look alike to the caller, who tells them apart by
    // read_error.
    while (r->at == r->end) {
        if (r->eof) return kNoByte;
        ssize_t n = read(r->fd, r->buffer.data(), r->buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) r->read_error = errno;
            r->eof = true;
            return kNoByte;
        }
        r->at = 0;
        r->end = size_t(n);
    }
    return static_cast<unsigned char>(r->buffer[r->at]);
}

// Needs a peek_byte that has just returned a byte, since it does not check that one is left. Line
// feeds inside quoted fields count too, which keeps line physical.
void take_byte(OrvaneCsvReader *r) {
    if (r->buffer[r->at] == '\n') ++r->line;
    ++r->at;
    ++r->bytes_read;
}

// Byte by byte, because a read from a pipe may return fewer bytes than the mark. A first
// line that begins with part of the mark is no address either way.
void skip_byte_order_mark(OrvaneCsvReader *r) {
    r->started = true;
    static const int bom[3] = {0xEF, 0xBB, 0xBF};
    for (int i = 0; i < 3 && peek_byte(r) == bom[i]; ++i) take_byte(r);
}

// Strings from earlier records are reused, and the vector grows only when a record has more fields
// than any before it. Growing may move the strings, so a returned pointer holds only until the
// next call.
std::string *next_field(OrvaneCsvRecord *record) {
    if (record->count == record->fields.size()) record->fields.emplace_back();
    std::string *field = &record->fields[record->count++];
    field->clear();
    return field;
}

OrvaneCsvStatus fail(const std::string &message, uint64_t line, std::string *error,
                     uint64_t *error_line) {
    *error = message;
    *error_line = line;
    return OrvaneCsvError;
}

}  // namespace

bool Orvane_csv_open(OrvaneCsvReader *reader, const char *path, std::string *error,
                     size_t block_size) {
    if (std::strcmp(path, "-") == 0) {
        // Standard input is attached without ownership, so Orvane_csv_close leaves it open.
        Orvane_csv_attach(reader, 0, block_size);
        return true;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    Orvane_csv_attach(reader, fd, block_size);
    // Set after the attach, which resets the whole reader and would clear it.
    reader->owns_fd = true;
    return true;
}

void Orvane_csv_attach(OrvaneCsvReader *reader, int fd, size_t block_size) {
    *reader = OrvaneCsvReader{};
    reader->fd = fd;
    // A read into an empty buffer would return 0 and pass for the end of input, so a block size of
    // 0 becomes 1.
    reader->buffer.resize(block_size == 0 ? 1 : block_size);
}

// Clearing fd and owns_fd makes a second close do nothing.
void Orvane_csv_close(OrvaneCsvReader *reader) {
    if (reader->owns_fd && reader->fd >= 0) close(reader->fd);
    reader->fd = -1;
    reader->owns_fd = false;
}

bool Orvane_csv_starts_with_nul(OrvaneCsvReader *r) {
    if (peek_byte(r) == kNoByte) return false;
    // Only the bytes already buffered are searched, and at does not move, so the first record
    // still sees them all.
    return std::memchr(r->buffer.data() + r->at, 0, r->end - r->at) != nullptr;
}

OrvaneCsvStatus Orvane_csv_next(OrvaneCsvReader *r, OrvaneCsvRecord *record, std::string *error,
                                uint64_t *error_line) {
    if (!r->started) skip_byte_order_mark(r);
    // Empty lines between records are skipped.
    for (;;) {
        int c = peek_byte(r);
        if (c == '\n') {
            take_byte(r);
        } else if (c == '\r') {
            take_byte(r);
            if (peek_byte(r) != '\n') {
                return fail("a carriage return not followed by a line feed", r->line, error,
                            error_line);
            }
        } else {
            break;
        }
    }
    record->count = 0;
    // Taken after the empty lines are skipped, so it is the line the record's text begins on.
    record->line = r->line;
    if (peek_byte(r) == kNoByte) {
        if (r->read_error != 0) {
            return fail(std::string("read failed: ") + std::strerror(r->read_error), r->line, error,
                        error_line);
        }
        return OrvaneCsvEnd;
    }

    for (;;) {  // one field per turn
        // A field is added before its first byte is seen, so "a," gives two fields, the second
        // empty.
        std::string *field = next_field(record);
        int c = peek_byte(r);
        if (c == '"') {
            uint64_t opened_at = r->line;
            take_byte(r);
            for (;;) {
                c = peek_byte(r);
                if (c == kNoByte) {
                    return fail("a quoted field is not closed (it opens on line " +
                                    std::to_string(opened_at) + ")",
                                record->line, error, error_line);
                }
                take_byte(r);
                // The text "a""b" in quotes yields a"b: the first inner quote is taken, the second
                // is seen and taken too, and one quote is stored. A quote followed by anything
                // else closes the field.
                if (c == '"') {
                    if (peek_byte(r) != '"') break;
                    take_byte(r);
                }
                field->push_back(char(c));
            }
            c = peek_byte(r);
            if (c != ',' && c != '\r' && c != '\n' && c != kNoByte) {
                return fail("a closing quote must end its field", r->line, error, error_line);
            }
        } else {
            // Unquoted: copy up to the next separator in one go where the block allows.
            for (;;) {
                c = peek_byte(r);
                if (c == ',' || c == '\r' || c == '\n' || c == kNoByte) break;
                if (c == '"') {
                    return fail("a quote inside an unquoted field", r->line, error, error_line);
                }
                // The byte at r->at is known to be no separator, so each run is at least one byte
                // long and the loop advances. A run stops before a line feed, so line needs no
                // update, but bytes_read must be raised here because take_byte is bypassed.
                size_t run = r->at;
                while (run < r->end) {
                    char b = r->buffer[run];
                    if (b == ',' || b == '\r' || b == '\n' || b == '"') break;
                    ++run;
                }
                field->append(r->buffer.data() + r->at, run - r->at);
                r->bytes_read += run - r->at;
                r->at = run;
            }
        }
        if (c == ',') {
            take_byte(r);
            continue;
        }
        if (c == '\r') {
            take_byte(r);
            // The peek refills the buffer if needed, so CR and LF may fall in different blocks.
            if (peek_byte(r) != '\n') {
                return fail("a carriage return not followed by a line feed", r->line, error,
                            error_line);
            }
            take_byte(r);
        } else if (c == '\n') {
            // Taking the line feed here moves line on, ready for the next record.
            take_byte(r);
        } else if (r->read_error != 0) {
            return fail(std::string("read failed: ") + std::strerror(r->read_error), r->line, error,
                        error_line);
        }
        return OrvaneCsvRecordRead;
    }
}
