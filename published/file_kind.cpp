#include "published/file_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const unsigned char kMmdbMarker[] = "\xAB\xCD\xEFMaxMind.com";
constexpr size_t kMmdbMarkerSize = sizeof kMmdbMarker - 1;
constexpr off_t kMmdbWindow = 128 * 1024;
// libGeoIP looks for its structure marker this far from the end, and takes an edition
// number of 106 and above as that number less 105.
constexpr off_t kLegacyWindow = 20 + 3;
constexpr int kLegacyEditions = 39;
constexpr size_t kTextWindow = 65536;

// The last size bytes of fd (all of a smaller file); empty when it is no regular file.
std::vector<unsigned char> tail_of(int fd, off_t size) {
    struct stat s;
    if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || s.st_size == 0) return {};
    off_t start = s.st_size > size ? s.st_size - size : 0;
    std::vector<unsigned char> tail(size_t(s.st_size - start));
    if (pread(fd, tail.data(), tail.size(), start) != ssize_t(tail.size())) return {};
    return tail;
}

// The file name of path, without its folder, its extensions (".mmdb.gz", ".dat") replaced
// by ".bin": the output beside the reader, who may not write where the input lies.
std::string bin_name(const char *path) {
    std::string name = path;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    size_t dot = name.find('.', 1);
    if (dot != std::string::npos) name.erase(dot);
    return name + ".bin";
}

// path less a last ".gz".
std::string without_gz(const char *path) {
    std::string name = path;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0)
        name.resize(name.size() - 3);
    return name;
}

}  // namespace

bool Orvane_has_mmdb_metadata(int fd) {
    std::vector<unsigned char> tail = tail_of(fd, kMmdbWindow);
    return std::search(tail.begin(), tail.end(), kMmdbMarker, kMmdbMarker + kMmdbMarkerSize) !=
           tail.end();
}

bool Orvane_has_legacy_marker(int fd) {
    // A legacy file is binary: text in Latin-1 could end in three 0xFF bytes and a line end.
    if (!Orvane_has_nul_byte(fd)) return false;
    std::vector<unsigned char> tail = tail_of(fd, kLegacyWindow);
    for (size_t i = 0; i + 3 < tail.size(); ++i) {
        int edition = tail[i + 3] >= 106 ? tail[i + 3] - 105 : tail[i + 3];
        if (tail[i] == 0xFF && tail[i + 1] == 0xFF && tail[i + 2] == 0xFF && edition >= 1 &&
            edition < kLegacyEditions) {
            return true;
        }
    }
    return false;
}

bool Orvane_starts_as_gzip(int fd) {
    unsigned char magic[2];
    return pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

bool Orvane_has_nul_byte(int fd) {
    std::vector<char> block(kTextWindow);
    ssize_t n = pread(fd, block.data(), block.size(), 0);
    return n > 0 && std::memchr(block.data(), 0, size_t(n)) != nullptr;
}

OrvaneFileKind Orvane_file_kind(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return OrvaneFileOther;
    OrvaneFileKind kind = OrvaneFileOther;
    struct stat s;
    if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
        kind = OrvaneFileOther;
    } else if (Orvane_has_mmdb_metadata(fd)) {
        kind = OrvaneFileMmdb;
    } else if (Orvane_starts_as_gzip(fd)) {
        kind = OrvaneFileGzip;
    } else if (Orvane_has_legacy_marker(fd)) {
        kind = OrvaneFileLegacyGeoip;
    } else if (!Orvane_has_nul_byte(fd)) {
        char line[4096];
        ssize_t n = pread(fd, line, sizeof line, 0);
        const char *end =
            n > 0 ? static_cast<const char *>(std::memchr(line, '\n', size_t(n))) : nullptr;
        size_t length = end != nullptr ? size_t(end - line) : n > 0 ? size_t(n) : 0;
        if (std::memchr(line, ',', length) != nullptr) kind = OrvaneFileCsv;
    }
    close(fd);
    return kind;
}

bool Orvane_describe_foreign_file(const char *path, char *buffer, size_t size) {
    std::string build = std::string("orvane-build ") + path + " " + bin_name(path);
    std::string what, command;
    switch (Orvane_file_kind(path)) {
        case OrvaneFileMmdb:
            what = "an MMDB file";
            command = build + " makes one of it";
            break;
        case OrvaneFileGzip:
            what = "gzip-compressed";
            command = std::string("gunzip -k ") + path + ", then orvane-build " + without_gz(path) +
                      " " + bin_name(path) + " makes one of what it holds";
            break;
        case OrvaneFileLegacyGeoip:
            what = "a legacy GeoIP file";
            command = build + " makes one of it (GeoIP.dat and GeoIPv6.dat together into one)";
            break;
        case OrvaneFileCsv:
            what = "CSV text";
            command = build + " makes one of it (--type N for the columns of type N)";
            break;
        case OrvaneFileOther:
            return false;
    }
    std::snprintf(buffer, size, "%s is %s, not an Orvane BIN file: %s", path, what.c_str(),
                  command.c_str());
    return true;
}
