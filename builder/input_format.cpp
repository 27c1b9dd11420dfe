#include "builder/input_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "builder/legacy_input.h"
#include "published/file_kind.h"

namespace {

// "-" is standard input, which is looked at without moving its offset (pread): a file
// behind it is read again from its start afterwards.
int open_input(const char *path) {
    if (std::strcmp(path, "-") == 0) return fcntl(0, F_DUPFD_CLOEXEC, 0);
    return open(path, O_RDONLY | O_CLOEXEC);
}

// What test says of the bytes of path; false when it cannot be opened.
bool test_input(const char *path, bool (*test)(int fd)) {
    int fd = open_input(path);
    if (fd < 0) return false;
    bool result = test(fd);
    close(fd);
    return result;
}

}  // namespace

bool Orvane_is_mmdb(const char *path) {
    return test_input(path, Orvane_has_mmdb_metadata);
}

bool Orvane_is_binary(const char *path) {
    return test_input(path, Orvane_has_nul_byte);
}

bool Orvane_input_format(const char *path, OrvaneInputFormat *format, std::string *error) {
    if (Orvane_is_mmdb(path)) {
        *format = OrvaneInputMmdb;
        return true;
    }
    if (test_input(path, Orvane_starts_as_gzip)) {
        *error = std::string("gzip: decompress it first (gunzip -k ") + path + ")";
        return false;
    }
    if (test_input(path, Orvane_has_legacy_marker)) {
        if (!Orvane_legacy_opens(path)) {
            *error =
                "it ends as a legacy GeoIP file does, but libGeoIP cannot open it (a "
                "damaged file, or an edition this libGeoIP does not know?)";
            return false;
        }
        *format = OrvaneInputLegacy;
        return true;
    }
    if (Orvane_is_binary(path)) {
        *error =
            "neither an MMDB file (no metadata at its end: a truncated file?), nor a legacy "
            "GeoIP file (no structure marker at its end), nor CSV text (it holds NUL bytes)";
        return false;
    }
    *format = OrvaneInputCsv;
    return true;
}
