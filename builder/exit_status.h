// The exit statuses of orvane-build and orvane-lookup, one set for both commands. The
// builder's steps return them as they are, so a refusal deep in a reader reaches the shell
// unchanged.
#ifndef ORVANE_BUILDER_EXIT_STATUS_H
#define ORVANE_BUILDER_EXIT_STATUS_H

enum OrvaneExitCode {
    OrvaneExitOk = 0,
    // The data said no: an input row refused, an input too large for the format, an
    // address not found or no address, a damaged database under --verify.
    OrvaneExitInput = 1,
    // A bad command line, or a file that could not be opened, read or written.
    OrvaneExitUsage = 2,
};

#endif
