// Orvane engine: reads Orvane BIN IP-range databases and answers lookups.
//
// The engine's public face is include/orvane/: this header, orvane/fields.h (the fields and
// their FieldMask bits), orvane/orvane_facts.h (what an open database tells about itself),
// orvane/file_identity.h (what tells one version of a file from another),
// orvane/shared_image.h (images shared between processes) and orvane/orvane_writer.h
// (writing databases). The headers in engine/ are the engine's own: callers build with
// include/ on their include path, and nothing else of the engine.
//
// Conventions
// - The headers compile as C11 and as C++, with C linkage (orvane/orvane_api.h): C programs
//   and other languages' foreign-function interfaces link liborvane.so.1 (pkg-config
//   orvane) and call the functions by their plain names.
// - Plain records and free functions prefixed Orvane_. Nothing throws; failures are
//   return values: null from opening and from a lookup that finds nothing, -1 from the
//   storage-mode selection, and an error result (every text holds the message) for input
//   that cannot be looked up.
// - Two ways to receive an answer. Orvane_lookup and Orvane_lookup_all hand out a result
//   whose every text is a fresh heap allocation owned by the receiver; a result and all its
//   texts are released together, once, with Orvane_release_result. Orvane_lookup_view fills
//   a caller's OrvaneView and allocates nothing: its texts point into the memory image
//   (MemoryCache) or into the view itself (FileIo). Both give the same bytes.
// - Each database owns its storage: its file, its access mode, and (in MemoryCache) a
//   memory image. Databases opened on the same unchanged file share one read-only image.
// - Threads: opening, selecting the mode and closing are configuration-time operations on
//   one thread. Lookups on an open database are safe from any number of threads at once in
//   both modes and take no lock: FileIo reads at explicit positions (pread), MemoryCache
//   reads an image that never changes once loaded.
// - A damaged file is refused at opening, or a lookup on it yields null or an empty text;
//   no read ever leaves the file or the image.
// - The only output is the two messages of opening, printed on standard output (or on the
//   stream a caller of Orvane_open_database_messages_to names).
#ifndef ORVANE_ORVANE_H
#define ORVANE_ORVANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "orvane/orvane_api.h"

ORVANE_BEGIN_DECLS

// Where a database takes its bytes from.
typedef enum AccessMode ORVANE_INT_ENUM {
    FileIo = 0,       // a positioned read of the file on every access
    MemoryCache = 1,  // the whole file loaded once; every access reads the image in place
} AccessMode;

typedef struct OrvaneImage OrvaneImage;  // a loaded file, shared by the databases on that file

// One open database. The header fields are set at opening and never change afterwards.
// Callers may read the header values, db_type to header_word_31; file and the storage fields
// below them are the engine's own, and what callers want to know of them (the access mode,
// the file's size and identity, the image) Orvane_database_facts tells (orvane_facts.h).
typedef struct OrvaneDatabase {
    int file;  // file descriptor, read-only; open for the handle's whole life
    uint8_t db_type;
    uint8_t column_count;
    uint8_t header_byte_4;
    uint8_t header_byte_3;
    uint8_t header_byte_2;
    uint8_t format_code;
    uint8_t header_byte_30;
    uint32_t ipv4_count;
    uint32_t ipv4_base;
    uint32_t ipv6_count;
    uint32_t ipv6_base;
    uint32_t ipv4_index_base;
    uint32_t ipv6_index_base;
    uint32_t header_word_31;

    // Storage of this database alone: the engine's.
    uint64_t file_size;           // size of the file when it was opened and checked
    AccessMode access_mode;       // FileIo until a MemoryCache selection succeeds
    bool access_mode_chosen;      // set by the first accepted Orvane_select_access_mode
    const uint8_t *memory_image;  // image byte o is file byte o; null in FileIo
    OrvaneImage *image;           // the shared record behind memory_image
} OrvaneDatabase;

// The answer of one lookup: 25 owned NUL-terminated texts and three numbers. A field the
// database type lacks holds the unavailable text (ORVANE_UNAVAILABLE) or 0. No flag tells
// an error result from a found one; both are read the same way.
typedef struct OrvaneResult {
    char *country_short;
    char *country_long;
    char *region;
    char *city;
    char *isp;
    char *domain;
    char *zipcode;
    char *timezone;
    char *netspeed;
    char *iddcode;
    char *areacode;
    char *weatherstationcode;
    char *weatherstationname;
    char *mcc;
    char *mnc;
    char *mobilebrand;
    char *usagetype;
    float latitude;
    float longitude;
    float elevation;
    char *addresstype;
    char *category;
    char *district;
    char *asn;
    char *as;
    char *supplement_1;
    char *supplement_2;
    char *supplement_3;
} OrvaneResult;

// One text of a view: length bytes at data, not necessarily NUL-terminated (a text may
// even hold NUL bytes; the length counts them).
typedef struct OrvaneText {
    const char *data;
    uint32_t length;
} OrvaneText;

// The answer of Orvane_lookup_view: one OrvaneText per text field of OrvaneResult, with the
// same names and the same values, and the three numbers.
// Lifetime of the texts: in MemoryCache they point into the database's image and stay valid
// until the database is closed; in FileIo they point into storage below and stay valid until
// the view is filled again or goes away. The fixed texts (ORVANE_UNAVAILABLE, the error
// messages) are static. A view is a plain record of about 7 KiB; any thread may fill its own.
typedef struct OrvaneView {
    OrvaneText country_short;
    OrvaneText country_long;
    OrvaneText region;
    OrvaneText city;
    OrvaneText isp;
    OrvaneText domain;
    OrvaneText zipcode;
    OrvaneText timezone;
    OrvaneText netspeed;
    OrvaneText iddcode;
    OrvaneText areacode;
    OrvaneText weatherstationcode;
    OrvaneText weatherstationname;
    OrvaneText mcc;
    OrvaneText mnc;
    OrvaneText mobilebrand;
    OrvaneText usagetype;
    OrvaneText addresstype;
    OrvaneText category;
    OrvaneText district;
    OrvaneText asn;
    OrvaneText as;
    OrvaneText supplement_1;
    OrvaneText supplement_2;
    OrvaneText supplement_3;
    float latitude;
    float longitude;
    float elevation;
    // The engine's own: one 256-byte block per field (a length byte and at most 255 text
    // bytes), where FileIo reads the texts. Callers never read or write it.
    char storage[28 * 256];
} OrvaneView;

// One bit per result field, in extraction order: bit 0 country_short ... bit 27
// supplement_3 (see OrvaneField in orvane/fields.h). Bits 28 to 31 ask for nothing.
typedef uint32_t FieldMask;
#define ORVANE_ALL_FIELDS ((FieldMask)0xFFFFFFFFu)

// A parsed address. kind 4: ipv4_number holds it (1.2.3.4 is 0x01020304); kind 6:
// ipv6_bytes holds it in network order; kind -1: the text is no address.
typedef struct OrvaneAddress {
    int32_t kind;
    uint32_t ipv4_number;
    uint8_t ipv6_bytes[16];
} OrvaneAddress;

// The system's fixed texts.
#define ORVANE_UNAVAILABLE \
    "This parameter is unavailable for selected data file. Please upgrade the data file."
#define ORVANE_INVALID_ADDRESS "INVALID IP ADDRESS"
#define ORVANE_IPV6_MISSING "IPV6 ADDRESS MISSING IN IPV4 BIN"
#define ORVANE_OPEN_FAILED_FORMAT "Orvane library error in opening database %s.\n"
#define ORVANE_INCORRECT_FORMAT                                        \
    "Incorrect Orvane BIN file format. Please make sure that you are " \
    "using the latest Orvane BIN file."

// Why an open gave null.
typedef enum OrvaneOpenStatus ORVANE_INT_ENUM {
    OrvaneOpenOk,
    OrvaneOpenCannotOpen,  // the system refused the open or the status query (system_error)
    OrvaneOpenNoMemory,
    OrvaneOpenShortHeader,       // the file ends before the 35 interpreted header bytes
    OrvaneOpenBadFormatCode,     // format_code / header_byte_2 not accepted
    OrvaneOpenFewColumns,        // column_count below the type's highest column
    OrvaneOpenIpv4TableOutside,  // IPv4 rows or closing start outside the file
    OrvaneOpenIpv6TableOutside,
    OrvaneOpenIpv4IndexOutside,
    OrvaneOpenIpv6IndexOutside,
    OrvaneOpenNotRegular,  // a directory, FIFO, socket or device: refused without waiting
    OrvaneOpenTooLarge,    // over 4 GiB, past what the format's 32-bit offsets address
} OrvaneOpenStatus;

// Which of the two fixed messages of opening was printed (on standard output, or where
// Orvane_open_database_messages_to was told).
typedef enum OrvaneOpenMessage ORVANE_INT_ENUM {
    OrvaneMessageNone,            // nothing (out of memory)
    OrvaneMessageOpenFailed,      // ORVANE_OPEN_FAILED_FORMAT, which ends its line
    OrvaneMessageIncorrectFormat  // ORVANE_INCORRECT_FORMAT, which does not
} OrvaneOpenMessage;

typedef struct OrvaneOpenFailure {
    OrvaneOpenStatus status;
    OrvaneOpenMessage message;
    int system_error;  // errno of a failed open or status query, else 0
    // One line, no line end: the system's reason ("No such file or directory", "Too many
    // open files"), what the path is ("is a directory", "is a FIFO (named pipe), ..."), or
    // what the header check refused ("the IPv4 table ... lies past the end of the file").
    char reason[224];
} OrvaneOpenFailure;

// Opens the database at path and checks its header and the placement of its tables.
// Returns a new handle in FileIo mode, or null after printing on standard output
// "Orvane library error in opening database PATH.\n" (the file cannot be opened, or is no
// regular file: a FIFO or device is refused, never waited on) or "Incorrect Orvane BIN file
// format. Please make sure ..." (refused, also for a file over 4 GiB). Databases opened on
// the same file share one descriptor, closed with the last of them. Close it with
// Orvane_close_database.
OrvaneDatabase *Orvane_open_database(const char *path);

// Orvane_open_database, also telling why it gave null: failure (which may be null) gets the
// status, the message printed and a reason in words. Only what is printed differs from a
// plain open; a caller that logs elsewhere than standard output logs the reason.
OrvaneDatabase *Orvane_open_database_explained(const char *path, OrvaneOpenFailure *failure);

// Orvane_open_database_explained, printing the message of opening on messages instead of
// standard output, or nowhere when messages is null (failure->message still names it).
// A program whose standard output carries data of its own (JSON, say) sends it elsewhere.
OrvaneDatabase *Orvane_open_database_messages_to(const char *path, OrvaneOpenFailure *failure,
                                                 FILE *messages);

// Releases the database's share of its image, closes its file and frees the handle.
// Null does nothing. No lookup on the handle may run during or after the call.
void Orvane_close_database(OrvaneDatabase *database);

// Chooses once per database where its bytes come from: 0 keeps FileIo and returns 0; 1
// loads (or shares) the file's image and returns 0, or returns -1 and keeps FileIo when the
// load fails. Null, any other mode, and every call after the first on one database return
// -1 and change nothing. After a failed load errno tells why: ENOMEM (no memory for the
// image), ESTALE (the file's size changed since it was opened), or the read's error (EIO
// for a short read).
int Orvane_select_access_mode(OrvaneDatabase *database, int mode);

// What Orvane_verify_database found first in a damaged file.
typedef enum OrvaneVerifyProblem ORVANE_INT_ENUM {
    OrvaneVerifyOk = 0,
    OrvaneVerifyUnreadable,       // no database, or its file could not be read whole
    OrvaneVerifyTextOutside,      // a text pointer names an offset at or past the end
    OrvaneVerifyTextPassesEnd,    // a text's length runs it past the end of the file
    OrvaneVerifyStartsNotRising,  // a row (or the closing start) starts at or below the last
    OrvaneVerifyIndexOutside,     // an index entry's last row is past the table
} OrvaneVerifyProblem;

typedef struct OrvaneVerifyReport {
    OrvaneVerifyProblem problem;
    int family;           // 4 or 6: the table of the bad row or index entry; 0 when unreadable
    uint32_t row;         // 0-based row number (count: the closing start), or index block
    uint64_t row_offset;  // file offset of that row or index entry
    const char *field;    // the field whose text is bad (a static name), else null
    uint64_t offset;      // the text's offset (TextOutside, TextPassesEnd), else row_offset
    uint32_t length;      // the text's length byte (TextPassesEnd)
    uint64_t file_size;   // bytes that were verified
} OrvaneVerifyReport;

// Reads the whole database once and checks what lookups take on trust beyond the checks of
// opening: every text that a row of either table points at (for the fields of the type)
// lies wholly inside the file, row starts rise up to the closing start, and every index
// entry names rows of its table. Reads the image in MemoryCache, else a private copy of the
// file. Returns 0 for a sound file, -1 with report telling the first fault found. report
// may be null. Opening and lookups do not depend on it: a file that fails still opens, and
// its damaged texts read as empty.
int Orvane_verify_database(const OrvaneDatabase *database, OrvaneVerifyReport *report);

// One line in English for a failed report ("IPv4 row 12 at offset 1088: the city text at
// offset 9000 ..."), without a line end, into buffer of size bytes (always terminated).
void Orvane_describe_verify_report(const OrvaneVerifyReport *report, char *buffer, size_t size);

// Frees the record and its 25 texts. Null does nothing.
void Orvane_release_result(OrvaneResult *result);

// Parses an address exactly as inet_pton does, IPv4 first. The IPv4-mapped (::ffff:a.b.c.d),
// 6to4 (2002::/16) and Teredo (2001:0::/32, client address inverted) forms parse to kind 4.
OrvaneAddress Orvane_parse_address(const char *text);

// The length of text without the zone an IPv6 address may carry after a '%' ("fe80::1%lo"):
// the zone names the interface a link-local peer was met on, not part of the address, and
// the connection's address holds it. strlen(text) for a text without a colon before the '%'
// or with nothing after it.
size_t Orvane_address_length_without_zone(const char *text);

// Looks text up: the found record, an error result (ORVANE_INVALID_ADDRESS, or
// ORVANE_IPV6_MISSING for IPv6 in a file without IPv6 rows), or null when no range holds
// the address. Orvane_lookup_all asks for every field.
OrvaneResult *Orvane_lookup(const OrvaneDatabase *database, const char *text, FieldMask mask);
OrvaneResult *Orvane_lookup_all(const OrvaneDatabase *database, const char *text);

// Looks text up like Orvane_lookup, into view, with no heap allocation and no lock.
// Returns 1 when a range holds the address: the fields in mask that the type holds are
// filled, every other text is ORVANE_UNAVAILABLE and every other number 0. Returns 0 when no
// range holds it (or database is null): every text is empty and every number 0. Returns -1
// when the text cannot be looked up: every text holds the message (ORVANE_INVALID_ADDRESS or
// ORVANE_IPV6_MISSING), as in an error result, and the numbers are 0. A null view: 0.
int Orvane_lookup_view(const OrvaneDatabase *database, const char *text, FieldMask mask,
                       OrvaneView *view);

// The range of addresses a found row holds: every address from first to last, both included,
// is answered from that row. Both have the kind of the table the row stands in: 4 for the
// IPv4 table, which also answers the IPv6 forms that carry an IPv4 address (::ffff:a.b.c.d,
// 6to4, Teredo), 6 for the IPv6 table.
typedef struct OrvaneRange {
    OrvaneAddress first;
    OrvaneAddress last;
} OrvaneRange;

// Orvane_lookup_view, also giving the found row's range: when it returns 1 and range is not
// null, range is filled; otherwise range is left alone. Orvane_lookup_view does no part of
// this work.
int Orvane_lookup_view_range(const OrvaneDatabase *database, const char *text, FieldMask mask,
                             OrvaneView *view, OrvaneRange *range);

ORVANE_END_DECLS

#endif
