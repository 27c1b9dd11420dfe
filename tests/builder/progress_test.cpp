// The progress line and the builder's messages share standard error: a message printed
// while the line is on the terminal starts on a line of its own, and the line is ended once.
#include "builder/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "builder/top_address.h"

namespace {

// What f writes to standard error.
std::string stderr_of(const std::function<void()> &f) {
    std::fflush(stderr);
    FILE *capture = std::tmpfile();
    int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    f();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text += char(c);
    std::fclose(capture);
    return text;
}

// A progress line as a terminal gets it, long after the start of the build.
OrvaneProgress drawing() {
    OrvaneProgress p;
    p.enabled = true;
    return p;  // start and last at 0: the clock is far past both
}

const char kLine[] = "\rorvane-build: 16384 networks read\033[K";
const char kNotice[] =
    "orvane-build: in.mmdb: the data of 255.255.255.255 alone is left out: no range can "
    "start at the top address, which lookups answer from the range below it\n";

TEST(Progress, MessagesStartOnALineOfTheirOwn) {
    struct Case {
        const char *name;
        bool draw, notice, end;
        std::string expected;
    } cases[] = {
        {"line, then its end", true, false, true, std::string(kLine) + "\n"},
        {"line, notice: the line is cleared first", true, true, false,
         std::string(kLine) + "\r\033[K" + kNotice},
        {"line, notice, end: no empty line", true, true, true,
         std::string(kLine) + "\r\033[K" + kNotice},
        {"no line: the notice alone", false, true, true, kNotice},
    };
    for (const Case &c : cases) {
        std::string out = stderr_of([&] {
            OrvaneProgress p = drawing();
            if (c.draw) Orvane_progress_count(&p, 16384, "networks read");
            if (c.notice) Orvane_top_address_left_out("in.mmdb", 4);
            if (c.end) Orvane_progress_end(&p);
        });
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(Progress, TheLineComesBackAfterANotice) {
    std::string out = stderr_of([] {
        OrvaneProgress p = drawing();
        Orvane_progress_count(&p, 16384, "networks read");
        Orvane_top_address_left_out("in.mmdb", 4);
        p.last = 0;
        Orvane_progress_count(&p, 32768, "networks read");
        Orvane_progress_phase(&p, "writing the database");
        Orvane_progress_end(&p);
    });
    EXPECT_EQ(out, std::string(kLine) + "\r\033[K" + kNotice +
                       "\rorvane-build: 32768 networks read\033[K"
                       "\rorvane-build: writing the database\033[K\n");
}

}  // namespace
