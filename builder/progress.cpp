/*
 * Keeps one status line on standard error while a build runs. The start call resets the state and
 * decides whether anything may be printed; the row and count calls then pass two gates, a cheap
 * one on the number and one on the clock, before they rewrite the line. The phase and end calls
 * print only once such a line has been shown.
 */
#include "builder/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

constexpr double kQuietSeconds = 0.5;  // short builds show nothing
constexpr double kRefreshSeconds = 0.2;
// The clock is read only at multiples of 16384, which a count that grows by one is sure to hit.
constexpr uint64_t kRowsPerClockLook = 1 << 14;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

void Orvane_progress_start(OrvaneProgress *progress, int input_fd) {
    *progress = OrvaneProgress{};
    progress->enabled = isatty(STDERR_FILENO) == 1;
    struct stat s;
    // Only a regular file has a size to measure against; otherwise 0 stays and selects the text
    // without a percentage.
    if (fstat(input_fd, &s) == 0 && S_ISREG(s.st_mode)) progress->total_bytes = uint64_t(s.st_size);
    progress->start = progress->last = now();
}

void Orvane_progress_rows(OrvaneProgress *progress, uint64_t rows, uint64_t bytes) {
    if (!progress->enabled || rows % kRowsPerClockLook != 0) return;
    double t = now();
    if (t - progress->start < kQuietSeconds || t - progress->last < kRefreshSeconds) return;
    progress->last = t;
    progress->shown = true;
    if (progress->total_bytes > 0) {
        // The \r returns to the line's start and \033[K erases what a longer earlier text left.
        std::fprintf(stderr, "\rorvane-build: %llu rows read, %3.0f%% of %.1f MB\033[K",
                     static_cast<unsigned long long>(rows),
                     100.0 * double(bytes) / double(progress->total_bytes),
                     double(progress->total_bytes) / 1e6);
    } else {
        std::fprintf(stderr, "\rorvane-build: %llu rows read, %.1f MB\033[K",
                     static_cast<unsigned long long>(rows), double(bytes) / 1e6);
    }
}

void Orvane_progress_count(OrvaneProgress *progress, uint64_t count, const char *what) {
    if (!progress->enabled || count % kRowsPerClockLook != 0) return;
    double t = now();
    if (t - progress->start < kQuietSeconds || t - progress->last < kRefreshSeconds) return;
    progress->last = t;
    progress->shown = true;
    std::fprintf(stderr, "\rorvane-build: %llu %s\033[K", static_cast<unsigned long long>(count),
                 what);
}

void Orvane_progress_phase(OrvaneProgress *progress, const char *what) {
    if (!progress->enabled || !progress->shown) return;
    std::fprintf(stderr, "\rorvane-build: %s\033[K", what);
}

void Orvane_progress_end(OrvaneProgress *progress) {
    if (progress->enabled && progress->shown) std::fputs("\n", stderr);
    // Cleared so that a second call prints no further newline.
    progress->shown = false;
}
