/*
 * Wraps getopt_long so that the commands answer help, version and bad options alike. A command
 * calls Orvane_next_option in a loop; it hands back the command's own options and settles the rest
 * itself, leaving an exit status for the caller. Refusals go through Orvane_option_error, which
 * works out the wording from getopt's globals and ends in Orvane_usage_error.
 */
#include "tools/command_line.h"

#include <cstdio>
#include <cstring>

#include "builder/exit_status.h"
#include "orvane/version.h"

int Orvane_usage_error(const char *program, const std::string &message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
                 message.c_str(), program);
    return OrvaneExitUsage;
}

namespace {

// The option a long name stands for, exactly or as the only option it begins; null when it
// is none or more than one.
const option *long_option(const std::string &name, const option *options) {
    const option *found = nullptr;
    for (const option *o = options; o->name != nullptr; ++o) {
        // An exact name wins even after a longer one has matched as a prefix: "field" would find
        // itself beside "fields".
        if (name == o->name) return o;
        if (std::strncmp(o->name, name.c_str(), name.size()) == 0) {
            if (found != nullptr) return nullptr;
            found = o;
        }
    }
    return found;
}

}  // namespace

int Orvane_option_error(const char *program, int found, char *const *argv, const option *options) {
    // getopt_long has stepped past the word it refused, whatever the kind of refusal.
    const char *word = argv[optind - 1];
    std::string name = word;
    bool is_long = name.compare(0, 2, "--") == 0;
    bool has_value = false;
    if (is_long) {
        size_t equals = name.find('=');
        has_value = equals != std::string::npos;
        name = name.substr(0, equals);
    } else if (optopt != 0) {
        name = std::string("-") + char(optopt);
    }
    if (found == ':') return Orvane_usage_error(program, name + " needs a value");
    if (is_long && has_value) {
        // getopt_long gives '?' both for an unknown option and for an unwanted value, so the table
        // is searched again to tell them apart: "--he=1" can be reported as "--help takes no
        // value".
        const option *o = long_option(name.substr(2), options);
        if (o != nullptr && o->has_arg == no_argument) {
            return Orvane_usage_error(program, std::string("--") + o->name + " takes no value");
        }
    }
    return Orvane_usage_error(program, "unknown or ambiguous option " + name);
}

int Orvane_print_version(const char *program) {
    std::printf("%s %s\n", program, ORVANE_VERSION_STRING);
    return OrvaneExitOk;
}

int Orvane_next_option(int argc, char **argv, const option *options, const char *program,
                       const char *usage, int *status) {
    opterr = 0;  // the refusals are said here, in one line
    // The leading ':' makes a missing value come back as ':' instead of '?'. Only -h has a short
    // form.
    int c = getopt_long(argc, argv, ":h", options, nullptr);
    switch (c) {
        case -1:
            return OrvaneOptionsDone;
        case 'h':
            std::fputs(usage, stdout);
            *status = OrvaneExitOk;
            return OrvaneOptionsExit;
        case OrvaneOptionVersion:
            *status = Orvane_print_version(program);
            return OrvaneOptionsExit;
        case ':':
        case '?':
            *status = Orvane_option_error(program, c, argv, options);
            return OrvaneOptionsExit;
        // One of the command's own options; *status is left untouched.
        default:
            return c;
    }
}
