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

#endif
