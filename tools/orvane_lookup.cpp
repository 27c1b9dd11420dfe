// orvane-lookup: answers addresses from an Orvane BIN database, as the module would.
//
//   orvane-lookup [--mode file|memory] [--json] DB [ADDRESS...]
//   orvane-lookup [--mode file|memory] --format tsv|csv [--fields LIST] [--input FILE] DB
//                 [ADDRESS...]
//   orvane-lookup --info DB
//   orvane-lookup --verify DB
//   orvane-lookup --list-variables
//
// Without ADDRESS arguments the addresses are read from standard input, one per line.
// Exit status: 0 every address found, 1 some not found or invalid, 2 a bad command line or
// a database that could not be opened (the engine prints why on standard output, or with
// --json or --format on standard error). --verify exits 0 for a sound file and 1 for a
// damaged one, naming its first fault.
#include <fcntl.h>
#include <unistd.h>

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
#include "tools/lookup_batch.h"
#include "tools/lookup_report.h"

namespace {

const char kUsage[] =
    "usage: orvane-lookup [--mode file|memory] [--json] DB [ADDRESS...]\n"
    "       orvane-lookup [--mode file|memory] --format tsv|csv [--fields LIST]\n"
    "                     [--input FILE] DB [ADDRESS...]\n"
    "       orvane-lookup --info DB\n"
    "       orvane-lookup --verify DB\n"
    "       orvane-lookup --list-variables\n"
    "\n"
    "Looks each ADDRESS up in the Orvane BIN database DB, or each line of standard input\n"
    "(or of FILE) when no ADDRESS is given.\n"
    "\n"
    "  --mode file|memory  read the file at every lookup (default; with --format and no\n"
    "                      ADDRESS: memory) or load it first\n"
    "  --json              one JSON object per address with the 26 published variables\n"
    "                      and ORVANE_NETWORK, the range the address was found in, and\n"
    "                      ORVANE_CONTINENT_CODE, the continent of its country\n"
    "  --format tsv|csv    one line per address with the variables of --fields:\n"
    "                      tab-separated, or CSV with a header line\n"
    "  --fields LIST       the variables, comma-separated (ORVANE_CITY or city; default:\n"
    "                      the 26 published ones); ORVANE_NETWORK and\n"
    "                      ORVANE_CONTINENT_CODE are among them\n"
    "  --input FILE        read the addresses from FILE instead of standard input\n"
    "  --info              print the database header and exit\n"
    "  --verify            check the whole file (every text, row order, index) and exit\n"
    "  --list-variables    print the names of the 26 variables published by default, one\n"
    "                      a line, in publishing order, and exit\n"
    "  -h, --help          print this help and exit\n"
    "  --version           print the version and exit\n";

struct LookupOptions {
    AccessMode mode = FileIo;
    bool mode_given = false;
    bool json = false;
    bool info = false;
    bool verify = false;
    bool batch = false;
    OrvaneBatch batch_output{OrvaneBatchTsv, {}};
    const char *fields = nullptr;
    const char *input = nullptr;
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
    OptFormat,
    OptFields,
    OptInput,
};

const option kOptions[] = {
    {"mode", required_argument, nullptr, OptMode},
    {"json", no_argument, nullptr, OptJson},
    {"info", no_argument, nullptr, OptInfo},
    {"verify", no_argument, nullptr, OptVerify},
    {"list-variables", no_argument, nullptr, OptListVariables},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OrvaneOptionVersion},
    {"format", required_argument, nullptr, OptFormat},
    {"fields", required_argument, nullptr, OptFields},
    {"input", required_argument, nullptr, OptInput},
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
            case OptFormat:
                if (std::strcmp(optarg, "tsv") == 0) {
                    o->batch_output.format = OrvaneBatchTsv;
                } else if (std::strcmp(optarg, "csv") == 0) {
                    o->batch_output.format = OrvaneBatchCsv;
                } else {
                    return usage_error(std::string("--format is tsv or csv, not ") + optarg);
                }
                o->batch = true;
                break;
            case OptFields:
                o->fields = optarg;
                break;
            case OptInput:
                o->input = optarg;
                break;
            case OptMode:
                if (std::strcmp(optarg, "file") == 0) {
                    o->mode = FileIo;
                    o->mode_given = true;
                } else if (std::strcmp(optarg, "memory") == 0) {
                    o->mode = MemoryCache;
                    o->mode_given = true;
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
    if (o->fields != nullptr && !o->batch) return usage_error("--fields goes with --format");
    if (o->batch && (o->json || o->info || o->verify)) {
        return usage_error("--format takes no --json, --info or --verify");
    }
    if (o->input != nullptr && !o->addresses.empty()) {
        return usage_error("--input takes no ADDRESS");
    }
    if (o->batch) {
        // A stream of addresses is answered faster from memory once it is longer than a few
        // thousand lines; loading a file takes a fraction of a second.
        if (!o->mode_given && o->addresses.empty()) o->mode = MemoryCache;
        std::string error;
        if (o->fields == nullptr) {
            for (int i = 0; i < ORVANE_PUBLISHED_COUNT; ++i) o->batch_output.variables.push_back(i);
        } else if (!Orvane_batch_variables(o->fields, &o->batch_output.variables, &error)) {
            return usage_error(error);
        }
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

// Lines of the input (standard input or --input), without their line end; empty lines are
// skipped.
bool answer_lines(const LookupOptions &o, const OrvaneDatabase *database, int input) {
    FILE *in = input == STDIN_FILENO ? stdin : fdopen(input, "r");
    bool all_found = true;
    std::string out;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while (in != nullptr && (length = getline(&line, &capacity, in)) >= 0) {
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

    int input = STDIN_FILENO;
    if (o.input != nullptr && (input = open(o.input, O_RDONLY | O_CLOEXEC)) < 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, o.input, std::strerror(errno));
        return OrvaneExitUsage;
    }

    // With --json or --format, standard output holds the answers alone: the engine's
    // message of opening goes to standard error, before the tool's own line.
    FILE *messages = o.json || o.batch ? stderr : stdout;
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
    if (o.batch) {
        bool answered =
            o.addresses.empty()
                ? Orvane_batch_answer_file(database, o.batch_output, input, &all_found)
                : Orvane_batch_answer_list(database, o.batch_output, o.addresses, &all_found);
        if (!answered) {
            std::fprintf(stderr, "%s: %s: %s\n", kProgram,
                         o.input != nullptr ? o.input : "standard input or output",
                         std::strerror(errno));
            Orvane_close_database(database);
            return OrvaneExitUsage;
        }
    } else if (o.verify) {
        all_found = verify(o.database, database);
    } else if (o.info) {
        Orvane_report_info(&out, o.database, database);
        flush(&out);
    } else if (o.addresses.empty()) {
        all_found = answer_lines(o, database, input);
    } else {
        for (const char *address : o.addresses) {
            all_found = answer_one(o, database, address, &out) && all_found;
        }
        flush(&out);
    }
    Orvane_close_database(database);
    return all_found ? OrvaneExitOk : OrvaneExitInput;
}
