// orvane-build: writes an Orvane BIN database from a CSV file of ranges.
//
//   orvane-build --type N [--column-count N] [--no-index] [--ipv6-table] [--check]
//                INPUT.csv|- OUTPUT.bin
//
// Exit status: 0 written (or checked), 1 the input was refused, 2 a bad command line or a
// file that could not be read or written. Nothing is left at OUTPUT unless the build
// succeeds; an existing OUTPUT is replaced in one rename.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/orvane_writer.h"
#include "tools/csv_columns.h"
#include "tools/csv_range.h"
#include "tools/csv_reader.h"
#include "tools/progress.h"

namespace {

enum ExitCode { ExitOk = 0, ExitInput = 1, ExitUsage = 2 };

const char kUsage[] =
    "usage: orvane-build --type N [--column-count N] [--no-index] [--ipv6-table] [--check]\n"
    "                    INPUT.csv|- OUTPUT.bin\n"
    "\n"
    "Writes an Orvane BIN database of type N (1 to 26) from CSV ranges. Columns: from,to,\n"
    "then the type's fields in column order, the country as short code and long name.\n"
    "from and to are IPv4 or IPv6 addresses or decimal integers (above 4294967295: IPv6).\n"
    "\n"
    "  --type N          database type, 1 to 26 (required)\n"
    "  --column-count N  columns per row, at least the type's own (default: the type's)\n"
    "  --no-index        write no index tables\n"
    "  --ipv6-table      write an IPv6 table even when no range is IPv6\n"
    "  --check           read and check the input, write nothing (OUTPUT may be left out)\n"
    "  --columns         print the CSV columns of --type N and exit\n";

struct BuildOptions {
    OrvaneWriterOptions writer;
    int db_type = 0;
    int column_count = 0;
    bool check_only = false;
    bool print_columns = false;
    const char *input = nullptr;
    const char *output = nullptr;
};

int usage_error(const std::string &message) {
    std::fprintf(stderr, "orvane-build: %s\n%s", message.c_str(), kUsage);
    return ExitUsage;
}

bool parse_number(const char *text, int low, int high, int *value) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *value = int(v);
    return true;
}

// Returns -1 when the command line is good, or the exit status to leave with.
int parse_arguments(int argc, char **argv, BuildOptions *o) {
    std::vector<const char *> files;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        bool has_value = i + 1 < argc;
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return ExitOk;
        } else if (std::strcmp(a, "--type") == 0 && has_value) {
            if (!parse_number(argv[++i], 1, ORVANE_MAX_TYPE, &o->db_type)) {
                return usage_error(std::string("--type must be 1 to 26, not ") + argv[i]);
            }
        } else if (std::strcmp(a, "--column-count") == 0 && has_value) {
            if (!parse_number(argv[++i], 2, 255, &o->column_count)) {
                return usage_error(std::string("--column-count must be 2 to 255, not ") + argv[i]);
            }
        } else if (std::strcmp(a, "--no-index") == 0) {
            o->writer.ipv4_index = o->writer.ipv6_index = false;
        } else if (std::strcmp(a, "--ipv6-table") == 0) {
            o->writer.ipv6_table = true;
        } else if (std::strcmp(a, "--check") == 0) {
            o->check_only = true;
        } else if (std::strcmp(a, "--columns") == 0) {
            o->print_columns = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            return usage_error(std::string("unknown or incomplete option ") + a);
        } else {
            files.push_back(a);
        }
    }
    if (o->db_type == 0) return usage_error("--type is required");
    if (o->print_columns) return -1;
    if (o->column_count != 0 && o->column_count < Orvane_highest_column(unsigned(o->db_type))) {
        return usage_error("type " + std::to_string(o->db_type) + " needs at least " +
                           std::to_string(Orvane_highest_column(unsigned(o->db_type))) +
                           " columns");
    }
    size_t wanted = o->check_only ? 1 : 2;
    if (files.size() != wanted && !(o->check_only && files.size() == 2)) {
        return usage_error(o->check_only ? "give INPUT" : "give INPUT and OUTPUT");
    }
    o->input = files[0];
    o->output = files.size() > 1 ? files[1] : nullptr;
    o->writer.db_type = uint8_t(o->db_type);
    o->writer.column_count = uint8_t(o->column_count);
    return -1;
}

struct Counts {
    uint64_t ranges = 0, ipv4 = 0, ipv6 = 0;
};

// Reads every record into the writer; the exit status.
int read_input(const BuildOptions &o, OrvaneWriter *writer, Counts *counts,
               OrvaneProgress *progress) {
    OrvaneCsvReader reader;
    std::string error;
    if (!Orvane_csv_open(&reader, o.input, &error)) {
        std::fprintf(stderr, "orvane-build: %s\n", error.c_str());
        return ExitUsage;
    }
    const char *name = std::strcmp(o.input, "-") == 0 ? "stdin" : o.input;
    Orvane_progress_start(progress, reader.fd);

    OrvaneCsvRangeState state;
    Orvane_csv_range_init(&state, o.db_type);
    OrvaneCsvRecord record;
    OrvaneWriterRange range{};
    int status = ExitOk;
    uint64_t line = 0;
    for (bool first = true;; first = false) {
        OrvaneCsvStatus read = Orvane_csv_next(&reader, &record, &error, &line);
        if (read == OrvaneCsvEnd) break;
        if (read == OrvaneCsvError) {
            status = reader.read_error != 0 ? ExitUsage : ExitInput;
            break;
        }
        line = record.line;
        if (first && Orvane_csv_is_header(record)) {
            if (!Orvane_csv_check_header(&state, record, &error)) {
                status = ExitInput;
                break;
            }
            continue;
        }
        if (!Orvane_csv_to_range(&state, &record, &range, &error) ||
            !Orvane_writer_add(writer, range, &error)) {
            status = ExitInput;
            break;
        }
        ++counts->ranges;
        ++(range.family == 4 ? counts->ipv4 : counts->ipv6);
        Orvane_progress_rows(progress, counts->ranges, reader.bytes_read);
    }
    if (status == ExitOk && counts->ranges == 0) {
        error = "no ranges in the input";
        status = ExitInput;
    }
    Orvane_csv_close(&reader);
    if (status == ExitOk) return ExitOk;
    Orvane_progress_end(progress);
    if (line != 0) {
        std::fprintf(stderr, "orvane-build: %s:%llu: %s\n", name,
                     static_cast<unsigned long long>(line), error.c_str());
    } else {
        std::fprintf(stderr, "orvane-build: %s: %s\n", name, error.c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    BuildOptions o;
    int status = parse_arguments(argc, argv, &o);
    if (status >= 0) return status;
    if (o.print_columns) {
        std::printf("%s\n", Orvane_csv_column_names(o.db_type).c_str());
        return ExitOk;
    }

    OrvaneWriter *writer = Orvane_writer_new(o.writer);
    if (writer == nullptr) return usage_error("cannot set up a writer for these options");
    Counts counts;
    OrvaneProgress progress;
    status = read_input(o, writer, &counts, &progress);
    if (status != ExitOk || o.check_only) {
        Orvane_progress_end(&progress);
        Orvane_writer_free(writer);
        if (status == ExitOk) {
            std::printf("%s: %llu ranges (%llu IPv4, %llu IPv6), no errors\n",
                        std::strcmp(o.input, "-") == 0 ? "stdin" : o.input,
                        static_cast<unsigned long long>(counts.ranges),
                        static_cast<unsigned long long>(counts.ipv4),
                        static_cast<unsigned long long>(counts.ipv6));
        }
        return status;
    }

    Orvane_progress_phase(&progress, "writing the database");
    std::vector<uint8_t> bytes;
    std::string error;
    OrvaneWriterLayout layout{};
    bool laid_out = Orvane_writer_finish(writer, &bytes, &error, &layout);
    Orvane_writer_free(writer);
    bool written = laid_out && Orvane_write_file_atomically(o.output, bytes, &error);
    Orvane_progress_end(&progress);
    if (!written) {
        std::fprintf(stderr, "orvane-build: %s\n", error.c_str());
        return laid_out ? ExitUsage : ExitInput;  // a layout failure: the input is too large
    }
    std::printf("%s: type %d, %u IPv4 rows, %u IPv6 rows, %zu bytes\n", o.output, o.db_type,
                layout.ipv4_count, layout.ipv6_count, bytes.size());
    return ExitOk;
}
