// What kind of file each orvane-build input is, told from its bytes (published/file_kind.h):
// an MMDB file by the metadata at its end, a legacy GeoIP file by its structure marker (and
// libGeoIP opening it), CSV text otherwise. A gzip file, and a file that is none of them
// (binary, without either mark), is refused before any reading starts.
#ifndef ORVANE_BUILDER_INPUT_FORMAT_H
#define ORVANE_BUILDER_INPUT_FORMAT_H

#include <string>

enum OrvaneInputFormat { OrvaneInputCsv, OrvaneInputMmdb, OrvaneInputLegacy };

// The format of path ("-": standard input, looked at without moving its offset). false
// with the message when path is of no format that is read.
bool Orvane_input_format(const char *path, OrvaneInputFormat *format, std::string *error);

// True when path ends with an MMDB metadata section (its marker in the last 128 KiB).
bool Orvane_is_mmdb(const char *path);

// True when the first 64 KiB of path hold a NUL byte, which no CSV text does: an MMDB file
// that lost its end, or some other binary file.
bool Orvane_is_binary(const char *path);

#endif
