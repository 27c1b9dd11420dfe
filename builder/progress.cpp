/*
 * Rewrites one status line on standard error in place, from counts that callers pass in. Start
 * resets the struct; the row and count calls then hold themselves back twice, first by the count
 * and then by the monotonic clock. A phase is drawn only once one of them has drawn. Two flags
 * carry the state: shown belongs to the struct and line_on_terminal to the process, so a message
 * can clear the line without being handed the struct.
 */
#include "builder/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

constexpr double kQuietSeconds = 0.5;  // short builds show nothing
constexpr double kRefreshSeconds = 0.2;
// Counts are tested for exact multiples of this, so a caller that steps by more than one can pass
// over them.
constexpr uint64_t kRowsPerClockLook = 1 << 14;

// Standard error is one per process, and so is the line on it; messages printed deep in the
// readers know of no OrvaneProgress.
bool line_on_terminal = false;

void print(const char *before, const char *format, va_list args, const char *after) {
    std::fputs(before, stderr);
    std::vfprintf(stderr, format, args);
    std::fputs(after, stderr);
}

void draw(OrvaneProgress *progress, const char *format, ...) __attribute__((format(printf, 2, 3)));
void draw(OrvaneProgress *progress, const char *format, ...) {
    progress->shown = line_on_terminal = true;
    va_list args;
    va_start(args, format);
    // The carriage return goes back to the first column, and the escape erases what a longer
    // earlier line left behind the new text.
    print("\rorvane-build: ", format, args, "\033[K");
    va_end(args);
}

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
    if (fstat(input_fd, &s) == 0 && S_ISREG(s.st_mode)) progress->total_bytes = uint64_t(s.st_size);
    progress->start = progress->last = now();
}

void Orvane_progress_rows(OrvaneProgress *progress, uint64_t rows, uint64_t bytes) {
    if (!progress->enabled || rows % kRowsPerClockLook != 0) return;
    double t = now();
    // At first last equals start, so the half second decides the first draw; after it the 0.2
    // seconds do.
    if (t - progress->start < kQuietSeconds || t - progress->last < kRefreshSeconds) return;
    progress->last = t;
    if (progress->total_bytes > 0) {
        draw(progress, "%llu rows read, %3.0f%% of %.1f MB", static_cast<unsigned long long>(rows),
             100.0 * double(bytes) / double(progress->total_bytes),
             double(progress->total_bytes) / 1e6);
    } else {
        draw(progress, "%llu rows read, %.1f MB", static_cast<unsigned long long>(rows),
             double(bytes) / 1e6);
    }
}

void Orvane_progress_count(OrvaneProgress *progress, uint64_t count, const char *what) {
    if (!progress->enabled || count % kRowsPerClockLook != 0) return;
    double t = now();
    if (t - progress->start < kQuietSeconds || t - progress->last < kRefreshSeconds) return;
    progress->last = t;
    draw(progress, "%llu %s", static_cast<unsigned long long>(count), what);
}

void Orvane_progress_phase(OrvaneProgress *progress, const char *what) {
    if (!progress->enabled || !progress->shown) return;
    draw(progress, "%s", what);
}

void Orvane_progress_end(OrvaneProgress *progress) {
    // Asks line_on_terminal, not shown: a message may have cleared the line since it was drawn,
    // and a newline would then leave an empty one.
    if (progress->enabled && line_on_terminal) std::fputs("\n", stderr);
    progress->shown = line_on_terminal = false;
}

void Orvane_message(const char *format, ...) {
    if (line_on_terminal) std::fputs("\r\033[K", stderr);
    line_on_terminal = false;
    va_list args;
    va_start(args, format);
    print("orvane-build: ", format, args, "\n");
    va_end(args);
}
