// orvane-build: writes an Orvane BIN database from CSV ranges, MMDB or legacy GeoIP files.
//
//   orvane-build [--type N] [--map FIELD=SOURCE]... [options] INPUT... OUTPUT.bin
//
// Exit status: 0 written (or checked), 1 the input was refused, 2 a bad command line or a
// file that could not be read or written. Nothing is left at OUTPUT unless the build
// succeeds; an existing OUTPUT is replaced in one rename.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/build_options.h"
#include "builder/csv_columns.h"
#include "builder/exit_status.h"
#include "builder/progress.h"
#include "builder/read_inputs.h"
#include "orvane/orvane_writer.h"
#include "tools/command_line.h"

namespace {

// The limits and option names are plain text here, so a change to ORVANE_MAX_TYPE or kOptions has
// to be carried over by hand.
const char kUsage[] =
    "usage: orvane-build [--type N] [--map FIELD=SOURCE]... [--header auto|yes|no]\n"
    "                    [--prefer INPUT]... [--overlapping-rows narrower|refuse]\n"
    "                    [--column-count N] [--no-index] [--ipv6-table] [--check]\n"
    "                    INPUT... OUTPUT.bin\n"
    "\n"
    "Writes an Orvane BIN database of type N (1 to 26) from its inputs, joined into one file:\n"
    "where the ranges of inputs overlap, each field comes from the input that holds it there\n"
    "(city data from one, AS numbers from another). Two inputs holding one field for one\n"
    "address is an error, unless --prefer names the one that wins.\n"
    "An input that ends with MMDB metadata is read as an MMDB file (through libmaxminddb),\n"
    "one that ends as a legacy GeoIP file does (GeoIP.dat, GeoIPv6.dat and the other\n"
    "editions) through libGeoIP; any other input as CSV. - reads standard input: CSV, or\n"
    "MMDB when it is a file.\n"
    "\n"
    "CSV columns: from,to, then the type's fields in column order, the country as short code\n"
    "and long name (see --columns). from and to are IPv4 or IPv6 addresses or decimal\n"
    "integers (above 4294967295: IPv6). With a header line, --map or a network column picks\n"
    "columns by header name, in any order: a network column (1.2.3.0/24, 2001:db8::/32), or\n"
    "from and to columns, then the columns named as fields or mapped with --map; other\n"
    "columns are ignored.\n"
    "\n"
    "Headerless CSV rows of two addresses, a number and a name (first,last,asn,organisation)\n"
    "are read as from,to,asn,as; where such rows overlap, the narrower range is taken.\n"
    "\n"
    "MMDB records: by the metadata's database_type, the fields of City, Country, ASN, ISP,\n"
    "Enterprise, Connection-Type and Domain databases (said on standard error). Other files:\n"
    "per record, the fields of the nested layout (country.iso_code, country.names.en,\n"
    "subdivisions.0.names.en, city.names.en, location.latitude, location.longitude,\n"
    "postal.code, location.time_zone, autonomous_system_number,\n"
    "autonomous_system_organization) or of the flat one (country_code, state1, city,\n"
    "postcode, latitude, longitude, timezone), whichever the record holds. Long country\n"
    "names that the data lacks come from iso-codes.\n"
    "\n"
    "  --type N          database type, 1 to 26; without it, the smallest type that holds\n"
    "                    every mapped field (required for CSV in the columns of a type)\n"
    "  --map FIELD=SOURCE  take FIELD (country_short, region, city, isp, asn, ...; for CSV\n"
    "                    also from, to, network) from SOURCE: a CSV column name, or a dotted\n"
    "                    path into an MMDB record, numbers for array items (region=state2,\n"
    "                    city=city.names.de); repeatable, the last one for a field wins\n"
    "  --header MODE     CSV header line: auto (default; said on standard error when line 1\n"
    "                    is taken as one), yes (line 1 is one), no (line 1 is data)\n"
    "  --prefer INPUT    where INPUT and another input hold the same field for an address,\n"
    "                    take INPUT's; repeatable, the first one given wins\n"
    "  --overlapping-rows MODE  rows of one CSV input that overlap: narrower (where they\n"
    "                    do, the narrower range; default for the ASN rows) or refuse\n"
    "                    (default for other CSV)\n"
    "  --column-count N  columns per row, at least the type's own (default: the type's)\n"
    "  --no-index        write no index tables\n"
    "  --ipv6-table      write an IPv6 table even when no range is IPv6\n"
    "  --check           read and check the inputs, write nothing (a last argument ending\n"
    "                    in .bin is taken as OUTPUT and ignored)\n"
    "  --columns         print the CSV columns of --type N and exit\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the version and exit\n";

constexpr const char *kProgram = "orvane-build";

// Ties the shared usage error to this program's name. Callers in parse_arguments return its value
// as the exit status.
int usage_error(const std::string &message) {
    return Orvane_usage_error(kProgram, message);
}

// Accepts text only if all of it is a decimal number from low to high, and leaves *value alone
// otherwise. "26" gives 26; "26x" fails because strtol stops at the x, and "" because it reads
// nothing. As strtol allows, leading blanks and a plus sign pass.
bool parse_number(const char *text, int low, int high, int *value) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    // No errno check is needed for overflow: strtol then returns the largest or smallest long,
    // which lies outside the limits used in this file.
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *value = int(v);
    return true;
}

// The comparison is case-sensitive, so "x.BIN" does not end with ".bin".
bool ends_with(const char *text, const char *suffix) {
    size_t n = std::strlen(text), m = std::strlen(suffix);
    // The length test comes first because text + n - m would point before the text if the suffix
    // were longer.
    return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

// Values start at 256, above every character code, so that none of them can equal the letter of a
// short option such as 'h'.
enum LongOnly {
    OptType = 256,
    OptColumnCount,
    OptMap,
    OptHeader,
    OptPrefer,
    OptOverlappingRows,
    OptNoIndex,
    OptIpv6Table,
    OptCheck,
    OptColumns,
};

// A null third member makes getopt_long return the fourth, which is what the switch in
// parse_arguments tests. The last entry, all zero, ends the table and has to stay last.
const option kOptions[] = {
    {"type", required_argument, nullptr, OptType},
    {"column-count", required_argument, nullptr, OptColumnCount},
    {"map", required_argument, nullptr, OptMap},
    {"header", required_argument, nullptr, OptHeader},
    {"prefer", required_argument, nullptr, OptPrefer},
    {"overlapping-rows", required_argument, nullptr, OptOverlappingRows},
    {"no-index", no_argument, nullptr, OptNoIndex},
    {"ipv6-table", no_argument, nullptr, OptIpv6Table},
    {"check", no_argument, nullptr, OptCheck},
    {"columns", no_argument, nullptr, OptColumns},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OrvaneOptionVersion},
    {nullptr, 0, nullptr, 0},
};

// Returns -1 when the command line is good, or the exit status to leave with.
int parse_arguments(int argc, char **argv, OrvaneBuildOptions *o) {
    std::string error;
    // Options are only collected in the loop; checks that involve two of them wait until after it,
    // so --type and --column-count may come in either order.
    int c, status = OrvaneExitOk;
    // Any negative value ends the loop, both at the end of the options and when the program is to
    // leave at once. The test for OrvaneOptionsExit below tells the two apart, and only then is
    // status used.
    while ((c = Orvane_next_option(argc, argv, kOptions, kProgram, kUsage, &status)) >= 0) {
        switch (c) {
            case OptType:
                // The lower limit of 1 keeps 0 free to mean that no type was given, which the
                // checks after the loop rely on.
                if (!parse_number(optarg, 1, ORVANE_MAX_TYPE, &o->db_type)) {
                    return usage_error(std::string("--type must be 1 to 26, not ") + optarg);
                }
                break;
            case OptColumnCount:
                // 255 is the most that the uint8_t in the writer's options can hold, and 0 remains
                // the mark for a count not given.
                if (!parse_number(optarg, 2, 255, &o->column_count)) {
                    return usage_error(std::string("--column-count must be 2 to 255, not ") +
                                       optarg);
                }
                break;
            case OptMap:
                // The message lists the fields: a pointer to the help would only add a line.
                if (!Orvane_field_map_add(&o->map, optarg, &error)) {
                    std::fprintf(stderr, "orvane-build: %s\n", error.c_str());
                    return OrvaneExitUsage;
                }
                break;
            case OptHeader:
                // The words must match exactly; an unknown one ends the run instead of falling
                // back to auto.
                if (std::strcmp(optarg, "auto") == 0) {
                    o->header = OrvaneHeaderAuto;
                } else if (std::strcmp(optarg, "yes") == 0) {
                    o->header = OrvaneHeaderYes;
                } else if (std::strcmp(optarg, "no") == 0) {
                    o->header = OrvaneHeaderNo;
                } else {
                    return usage_error(std::string("--header must be auto, yes or no, not ") +
                                       optarg);
                }
                break;
            case OptPrefer:
                // Appending keeps the order of the command line, which matters because the first
                // input given wins.
                o->prefer.push_back(optarg);
                break;
            case OptOverlappingRows:
                if (std::strcmp(optarg, "narrower") == 0) {
                    o->overlapping_rows = OrvaneOverlapNarrower;
                } else if (std::strcmp(optarg, "refuse") == 0) {
                    o->overlapping_rows = OrvaneOverlapRefuse;
                } else {
                    return usage_error(
                        std::string("--overlapping-rows must be narrower or refuse, not ") +
                        optarg);
                }
                break;
            case OptNoIndex:
                // The one option clears both flags; there is no way to drop the index of a single
                // address family.
                o->writer.ipv4_index = o->writer.ipv6_index = false;
                break;
            case OptIpv6Table:
                o->writer.ipv6_table = true;
                break;
            case OptCheck:
                o->check_only = true;
                break;
            case OptColumns:
                // This is only noted here, because --type may still follow and the names printed
                // depend on it.
                o->print_columns = true;
                break;
        }
    }
    if (c == OrvaneOptionsExit) return status;
    // getopt_long has moved the operands behind the options, in their own order.
    std::vector<const char *> files(argv + optind, argv + argc);
    // The return comes before the operand checks, so --columns needs no INPUT or OUTPUT and
    // ignores any that are given.
    if (o->print_columns) {
        if (o->db_type == 0) return usage_error("--columns needs --type");
        return -1;
    }
    // The check needs both numbers, so it is passed over when the type is left to be found from
    // the data. For a type whose highest column is 20, --column-count 12 is refused before any
    // input is read.
    if (o->db_type != 0 && o->column_count != 0 &&
        o->column_count < Orvane_highest_column(unsigned(o->db_type))) {
        return usage_error("type " + std::to_string(o->db_type) + " needs at least " +
                           std::to_string(Orvane_highest_column(unsigned(o->db_type))) +
                           " columns");
    }
    // Without --check the last operand is always OUTPUT. With it, the last one counts as OUTPUT
    // only if it ends in .bin and something remains before it: "--check a.csv out.bin" sets
    // out.bin aside, while "--check a.bin" keeps a.bin as the input.
    bool output_given = !o->check_only || (files.size() > 1 && ends_with(files.back(), ".bin"));
    if (output_given) {
        // Only a run without --check can fail here, since the condition above already asks for two
        // operands otherwise.
        if (files.size() < 2) return usage_error("give INPUT and OUTPUT");
        o->output = files.back();
        // OUTPUT has to leave the list, or it would be read as one more input.
        files.pop_back();
    }
    if (files.empty()) return usage_error("give INPUT");
    o->inputs = files;
    // The cast loses nothing, as parse_number has held the count to 255; a count not given goes
    // through as 0.
    o->writer.column_count = uint8_t(o->column_count);
    return -1;
}

}  // namespace

// Runs in three stages: the command line, the reading of the inputs into a writer, and the
// finishing of the file. Main owns the writer once Orvane_read_inputs has set it, and each way out
// after that frees it once.
int main(int argc, char **argv) {
    OrvaneBuildOptions o;
    int status = parse_arguments(argc, argv, &o);
    // Only -1 goes on; 0 is a status to leave with too, so the test is for >= 0 and not for
    // nonzero.
    if (status >= 0) return status;
    if (o.print_columns) {
        std::printf("%s\n", Orvane_csv_column_names(o.db_type).c_str());
        return OrvaneExitOk;
    }

    // Starts as null so that the path below can tell whether reading got as far as making a
    // writer.
    OrvaneWriter *writer = nullptr;
    OrvaneBuildCounts counts;
    OrvaneProgress progress;
    status = Orvane_read_inputs(&o, &writer, &counts, &progress);
    // A failed read and a finished --check share this way out, as neither writes a file. The
    // summary is printed for the check alone, and a failure's status is passed on unchanged.
    if (status != OrvaneExitOk || o.check_only) {
        Orvane_progress_end(&progress);
        if (writer != nullptr) Orvane_writer_free(writer);
        if (status == OrvaneExitOk) {
            // Index 0 counts IPv4 and index 1 IPv6. The line carries the first input's name,
            // however many were given.
            std::printf("%s: %llu ranges (%llu IPv4, %llu IPv6), no errors\n",
                        Orvane_input_name(o.inputs[0]),
                        static_cast<unsigned long long>(counts.written[0] + counts.written[1]),
                        static_cast<unsigned long long>(counts.written[0]),
                        static_cast<unsigned long long>(counts.written[1]));
        }
        return status;
    }

    Orvane_progress_phase(&progress, "writing the database");
    std::string error;
    OrvaneWriterLayout layout{};
    uint64_t size = 0;
    // Starting from OrvaneWriterUnwritable means that a failure for which no kind is set leaves
    // with the status for files that could not be written.
    OrvaneWriterFailure failure = OrvaneWriterUnwritable;
    bool written = Orvane_writer_finish_file(writer, o.output, &error, &layout, &size, &failure);
    // The writer is freed before the outcome is looked at, so success and failure both release it.
    // What is printed below lives in main's own variables.
    Orvane_writer_free(writer);
    Orvane_progress_end(&progress);
    if (!written) {
        std::fprintf(stderr, "orvane-build: %s\n", error.c_str());
        // A database that grows too large is the fault of the input and gives status 1; other
        // failures concern the output file and give 2.
        return failure == OrvaneWriterTooLarge ? OrvaneExitInput : OrvaneExitUsage;
    }
    std::printf("%s: type %d, %u IPv4 rows, %u IPv6 rows, %llu bytes\n", o.output, o.db_type,
                layout.ipv4_count, layout.ipv6_count, static_cast<unsigned long long>(size));
    // Networks are always reported; rows only when the totals differ. 1000 rows read and 940
    // ranges written print the line, while 1000 and 1000 do not, as it would add nothing to the
    // one above.
    if (counts.networks ||
        counts.read[0] + counts.read[1] != counts.written[0] + counts.written[1]) {
        std::printf("%s: %llu IPv4 and %llu IPv6 %s read, joined into %llu and %llu ranges\n",
                    o.output, static_cast<unsigned long long>(counts.read[0]),
                    static_cast<unsigned long long>(counts.read[1]),
                    counts.networks ? "networks" : "rows",
                    static_cast<unsigned long long>(counts.written[0]),
                    static_cast<unsigned long long>(counts.written[1]));
    }
    // Printed only when fields of several inputs met in one range, so a build from a single source
    // stays without it.
    if (counts.joined != 0) {
        std::printf("%s: %llu pieces take their fields from more than one input\n", o.output,
                    static_cast<unsigned long long>(counts.joined));
    }
    return OrvaneExitOk;
}
