#include "builder/input_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The metadata section starts after this marker, which the format puts within the last
// 128 KiB of the file.
const char kMarker[] = "\xAB\xCD\xEFMaxMind.com";
constexpr size_t kMarkerSize = sizeof kMarker - 1;
constexpr off_t kMetadataWindow = 128 * 1024;

// "-" is standard input, which is looked at without moving its offset (pread): a file
// behind it is read again from its start afterwards.
int open_input(const char *path) {
    if (std::strcmp(path, "-") == 0) return fcntl(0, F_DUPFD_CLOEXEC, 0);
    return open(path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool Orvane_is_mmdb(const char *path) {
    int fd = open_input(path);
    if (fd < 0) return false;
    struct stat s;
    bool found = false;
    if (fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_size >= off_t(kMarkerSize)) {
        off_t start = s.st_size > kMetadataWindow ? s.st_size - kMetadataWindow : 0;
        std::vector<char> tail(size_t(s.st_size - start));
        if (pread(fd, tail.data(), tail.size(), start) == ssize_t(tail.size())) {
            found =
                std::search(tail.begin(), tail.end(), kMarker, kMarker + kMarkerSize) != tail.end();
        }
    }
    close(fd);
    return found;
}

bool Orvane_is_binary(const char *path) {
    int fd = open_input(path);
    if (fd < 0) return false;
    char block[65536];
    ssize_t n = pread(fd, block, sizeof block, 0);
    close(fd);
    return n > 0 && std::memchr(block, 0, size_t(n)) != nullptr;
}

bool Orvane_input_format(const char *path, OrvaneInputFormat *format, std::string *error) {
    if (Orvane_is_mmdb(path)) {
        *format = OrvaneInputMmdb;
        return true;
    }
    if (Orvane_is_binary(path)) {
        *error =
            "neither an MMDB file (no metadata at its end: a truncated file?) nor CSV text (it "
            "holds NUL bytes)";
        return false;
    }
    *format = OrvaneInputCsv;
    return true;
}
