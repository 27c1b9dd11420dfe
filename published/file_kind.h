// What a file that is no Orvane BIN file is, told from its bytes, so that the module
// (OrvaneDBFile), orvane-lookup and orvane-build can name it and the command that makes a BIN
// file of it: an MMDB file (the metadata marker in its last 128 KiB), a gzip file (its magic
// bytes), a legacy GeoIP file (binary, with the structure marker in its last 20 bytes: three
// 0xFF bytes and an edition number), or CSV text (no NUL byte in its first 64 KiB, a comma on
// its first line). Only marks are looked at: nothing here parses those formats.
#ifndef ORVANE_PUBLISHED_FILE_KIND_H
#define ORVANE_PUBLISHED_FILE_KIND_H

#include <cstddef>

enum OrvaneFileKind {
    OrvaneFileOther,  // none of the kinds below (an Orvane BIN file among them)
    OrvaneFileMmdb,
    OrvaneFileGzip,
    OrvaneFileLegacyGeoip,
    OrvaneFileCsv,
};

// Each reads with pread, so fd's offset stays where it was (standard input included).
bool Orvane_has_mmdb_metadata(int fd);
bool Orvane_has_legacy_marker(int fd);
bool Orvane_starts_as_gzip(int fd);
bool Orvane_has_nul_byte(int fd);  // in the first 64 KiB

// The kind of the file at path; OrvaneFileOther when it cannot be read.
OrvaneFileKind Orvane_file_kind(const char *path);

// One line for a file of a foreign kind at path: what it is and the orvane-build command
// that makes a BIN file of it, for example "x.mmdb is an MMDB file, not an Orvane BIN file:
// orvane-build x.mmdb x.bin makes one of it". Written into buffer (cut to size); false, and
// buffer untouched, for OrvaneFileOther.
bool Orvane_describe_foreign_file(const char *path, char *buffer, size_t size);

#endif
