// What the commands share on their command lines (parsed with getopt_long): the one-line
// usage error that points at --help, and --version.
#ifndef ORVANE_TOOLS_COMMAND_LINE_H
#define ORVANE_TOOLS_COMMAND_LINE_H

#include <getopt.h>

#include <string>

// Prints "PROGRAM: MESSAGE" and "Try 'PROGRAM --help' for more information." on standard
// error; returns the usage exit status (2).
int Orvane_usage_error(const char *program, const std::string &message);

// The usage error for what getopt_long refused: found is its ':' (an option without its
// value; the option string must start with ':') or '?' (an unknown or ambiguous option, or
// a value given to an option that takes none). Reads optind and optopt.
int Orvane_option_error(const char *program, int found, char *const *argv, const option *options);

// Prints "PROGRAM VERSION" on standard output; returns 0.
int Orvane_print_version(const char *program);

// The value of --version in each command's option table (after -h's 'h' and its own long
// options, which start at 256).
constexpr int OrvaneOptionVersion = 255;

// What Orvane_next_option returns besides an option's value.
constexpr int OrvaneOptionsDone = -1;  // no option left: the operands are argv[optind...]
constexpr int OrvaneOptionsExit = -2;  // leave with *status: help, version or a usage error

// The next option of argv from getopt_long (options: the command's table, with {"help",
// no_argument, nullptr, 'h'} and {"version", ..., OrvaneOptionVersion}), answering -h,
// --help (usage printed on standard output), --version and refusals itself.
int Orvane_next_option(int argc, char **argv, const option *options, const char *program,
                       const char *usage, int *status);

#endif
