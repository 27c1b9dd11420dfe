// orvane-lookup: answers addresses from an Orvane BIN database, as the module would.
//
//   orvane-lookup [--mode file|memory] [--json] DB [ADDRESS...]
//   orvane-lookup --info DB
//   orvane-lookup --verify DB
//   orvane-lookup --list-variables
//
// Without ADDRESS arguments the addresses are read from standard input, one per line.
// Exit status: 0 every address found, 1 some not found or invalid, 2 a bad command line or
// a database that could not be opened (the engine prints why on standard output, or with
// --json on standard error). --verify exits 0 for a sound file and 1 for a damaged one,
// naming its first fault.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/exit_status.h"
#include "orvane/orvane.h"
#include "published/file_kind.h"
#include "published/published_variables.h"
#include "tools/command_line.h"
#include "tools/lookup_report.h"

namespace {

const char kUsage[] =
    "usage: orvane-lookup [--mode file|memory] [--json] DB [ADDRESS...]\n"
    "       orvane-lookup --info DB\n"
    "       orvane-lookup --verify DB\n"
    "       orvane-lookup --list-variables\n"
    "\n"
    "Looks each ADDRESS up in the Orvane BIN database DB, or each line of standard input\n"
    "when no ADDRESS is given.\n"
    "\n"
    "  --mode file|memory  read the file at every lookup (default) or load it first\n"
    "  --json              one JSON object per address with the 26 published variables\n"
    "                      and ORVANE_NETWORK, the range the address was found in, and\n"
    "                      ORVANE_CONTINENT_CODE, the continent of its country\n"
    "  --info              print the database header and exit\n"
    "  --verify            check the whole file (every text, row order, index) and exit\n"
    "  --list-variables    print the names of the 26 variables published by default, one\n"
    "                      a line, in publishing order, and exit\n"
    "  -h, --help          print this help and exit\n"
    "  --version           print the version and exit\n";

struct LookupOptions {
    AccessMode mode = FileIo;
    bool json = false;
    bool info = false;
    bool verify = false;
    const char *database = nullptr;
    std::vector<const char *> addresses;
};

constexpr const char *kProgram = "orvane-lookup";

int usage_error(const std::string &message) {
    return Orvane_usage_error(kProgram, message);
}

enum LongOnly {
    OptMode = 256,
    OptJson,
    OptInfo,
    OptVerify,
    OptListVariables,
};

const option kOptions[] = {
    {"mode", required_argument, nullptr, OptMode},
    {"json", no_argument, nullptr, OptJson},
    {"info", no_argument, nullptr, OptInfo},
    {"verify", no_argument, nullptr, OptVerify},
    {"list-variables", no_argument, nullptr, OptListVariables},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OrvaneOptionVersion},
    {nullptr, 0, nullptr, 0},
};

// Returns -1 when the command line is good, or the exit status to leave with.
int parse_arguments(int argc, char **argv, LookupOptions *o) {
    int c, status = OrvaneExitOk;
    while ((c = Orvane_next_option(argc, argv, kOptions, kProgram, kUsage, &status)) >= 0) {
        switch (c) {
            case OptListVariables:
                // The module's own list: tests and scripts take the names from here instead
                // of keeping a copy.
                for (int i = 0; i < ORVANE_PUBLISHED_COUNT; ++i) {
                    std::puts(orvane_published_names[i]);
                }
                return OrvaneExitOk;
            case OptJson:
                o->json = true;
                break;
            case OptInfo:
                o->info = true;
                break;
            case OptVerify:
                o->verify = true;
                break;
            case OptMode:
                if (std::strcmp(optarg, "file") == 0) {
                    o->mode = FileIo;
                } else if (std::strcmp(optarg, "memory") == 0) {
                    o->mode = MemoryCache;
                } else {
                    return usage_error(std::string("--mode is file or memory, not ") + optarg);
                }
                break;
        }
    }
    if (c == OrvaneOptionsExit) return status;
    // getopt_long has moved the operands behind the options, in their own order.
    if (optind < argc) o->database = argv[optind++];
    o->addresses.assign(argv + optind, argv + argc);
    if (o->database == nullptr) return usage_error("give DB");
    if (o->info && !o->addresses.empty()) return usage_error("--info takes DB alone");
    if (o->verify && (o->info || !o->addresses.empty())) {
        return usage_error("--verify takes DB alone");
    }
    // Standard output under --json holds JSON only, which these two do not print.
    if (o->json && (o->info || o->verify)) {
        return usage_error(std::string(o->info ? "--info" : "--verify") +
                           " prints no JSON; leave out --json");
    }
    return -1;
}

// Answers one address onto out; false when it was not found or invalid.
bool answer_one(const LookupOptions &o, const OrvaneDatabase *database, const char *address,
                std::string *out) {
    // The zone of a link-local address ("fe80::1%eth0") is looked past, as the module does.
    std::string zoneless(address, Orvane_address_length_without_zone(address));
    OrvaneAnswer answer = Orvane_answer(database, zoneless.c_str());
    if (o.json) {
        Orvane_report_json(out, answer);
    } else {
        Orvane_report_plain(out, database, answer);
    }
    Orvane_release_result(const_cast<OrvaneResult *>(answer.result));
    return answer.kind == OrvaneAnswerFound;
}

// Prints "DB: sound" or "DB: " and the first fault; true for a sound file.
bool verify(const char *path, const OrvaneDatabase *database) {
    OrvaneVerifyReport report;
    int status = Orvane_verify_database(database, &report);
    char description[512];
    Orvane_describe_verify_report(&report, description, sizeof description);
    std::printf("%s: %s\n", path, description);
    return status == 0;
}

void flush(std::string *out) {
    std::fwrite(out->data(), 1, out->size(), stdout);
    out->clear();
}

// Lines of standard input, without their line end; empty lines are skipped.
bool answer_stdin(const LookupOptions &o, const OrvaneDatabase *database) {
    bool all_found = true;
    std::string out;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
            line[--length] = '\0';
        }
        if (length == 0) continue;
        all_found = answer_one(o, database, line, &out) && all_found;
        flush(&out);
    }
    free(line);
    return all_found;
}

}  // namespace

int main(int argc, char **argv) {
    LookupOptions o;
    int status = parse_arguments(argc, argv, &o);
    if (status >= 0) return status;

    // With --json, standard output holds JSON alone: the engine's message of opening goes
    // to standard error, before the tool's own line.
    FILE *messages = o.json ? stderr : stdout;
    OrvaneOpenFailure failure;
    OrvaneDatabase *database = Orvane_open_database_messages_to(o.database, &failure, messages);
    if (database == nullptr) {
        // The engine's format message does not end its line.
        if (failure.message == OrvaneMessageIncorrectFormat) std::fputc('\n', messages);
        std::fflush(messages);
        std::fprintf(stderr, "orvane-lookup: %s: %s\n", o.database, failure.reason);
        char foreign[1024];
        if (Orvane_describe_foreign_file(o.database, foreign, sizeof foreign)) {
            std::fprintf(stderr, "orvane-lookup: %s\n", foreign);
        }
        return OrvaneExitUsage;
    }
    if (o.mode == MemoryCache && Orvane_select_access_mode(database, MemoryCache) != 0) {
        std::fprintf(stderr, "orvane-lookup: cannot load %s into memory: %s\n", o.database,
                     std::strerror(errno));
        Orvane_close_database(database);
        return OrvaneExitUsage;
    }

    std::string out;
    bool all_found = true;
    if (o.verify) {
        all_found = verify(o.database, database);
    } else if (o.info) {
        Orvane_report_info(&out, o.database, database);
        flush(&out);
    } else if (o.addresses.empty()) {
        all_found = answer_stdin(o, database);
    } else {
        for (const char *address : o.addresses) {
            all_found = answer_one(o, database, address, &out) && all_found;
        }
        flush(&out);
    }
    Orvane_close_database(database);
    return all_found ? OrvaneExitOk : OrvaneExitInput;
}
