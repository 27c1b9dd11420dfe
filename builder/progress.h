// Progress of a long build on a terminal: one line on standard error, rewritten in place.
// Silent when standard error is no terminal, and for builds that end within half a second.
// The builder's messages go through Orvane_message, which clears that line first: a message
// stands on a line of its own, and the progress line comes back at its next update.
#ifndef ORVANE_BUILDER_PROGRESS_H
#define ORVANE_BUILDER_PROGRESS_H

#include <cstdint>

struct OrvaneProgress {
    bool enabled = false;
    bool shown = false;        // a line was drawn in this build (phases follow it)
    uint64_t total_bytes = 0;  // 0 when the input's size is unknown (a pipe)
    double start = 0, last = 0;
};

void Orvane_progress_start(OrvaneProgress *progress, int input_fd);

// Cheap enough to call for every row: looks at the clock only now and then.
void Orvane_progress_rows(OrvaneProgress *progress, uint64_t rows, uint64_t bytes);

// Like Orvane_progress_rows for an input of unknown size: "N what".
void Orvane_progress_count(OrvaneProgress *progress, uint64_t count, const char *what);

// A phase without a count, such as writing the file.
void Orvane_progress_phase(OrvaneProgress *progress, const char *what);

// Ends the line, if one is on the terminal.
void Orvane_progress_end(OrvaneProgress *progress);

// "orvane-build: " and the formatted text, a line on standard error.
void Orvane_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
