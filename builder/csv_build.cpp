/*
 * Turns one CSV input into ranges in a new writer. The first record settles how the rest are read:
 * header or data, columns by name or by position, the database type; only then are the writer and
 * the range state made. Positional rows go straight to the writer, while named rows pass through a
 * pending range, so that neighbours with equal values can merge. A failure inside the loop leaves
 * its text in error and its exit code in status, and is printed once after the loop; some setup
 * failures print and return at once.
 */
#include "builder/csv_build.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "builder/csv_columns.h"
#include "builder/csv_named.h"
#include "builder/csv_range.h"
#include "builder/csv_reader.h"
#include "builder/exit_status.h"
#include "builder/top_address.h"

namespace {

std::string joined(const OrvaneCsvRecord &record) {
    std::string s;
    for (size_t i = 0; i < record.count; ++i) s += (i ? "," : "") + record.fields[i];
    return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}

uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Compares the answers only; family and ends are left to follows().
bool same_values(const OrvaneWriterRange &a, const OrvaneWriterRange &b) {
    return a.texts == b.texts && a.latitude == b.latitude && a.longitude == b.longitude;
}

// True when r answers as a gap row does: every text "-", the coordinates 0.
bool answers_as_gap(const OrvaneWriterRange &r) {
    for (const std::string &t : r.texts) {
        if (t != "-") return false;
    }
    // Compared bit by bit, so a row with -0.0 is kept as a range and not taken for a gap.
    return float_bits(r.latitude) == 0 && float_bits(r.longitude) == 0;
}

// True when b starts right after a ends, in the same family.
bool follows(const OrvaneWriterRange &a, const OrvaneWriterRange &b) {
    if (a.family != b.family) return false;
    if (a.family == 4) return a.ipv4_to != UINT32_MAX && b.ipv4_from == a.ipv4_to + 1;
    std::array<uint8_t, 16> next = a.ipv6_to;
    int i = 15;
    // Adds one to the 16-byte value from its last byte: a byte that wraps to 0 carries into the
    // one before it, so ...00ff becomes ...0100. i ends at -1 only when all bytes wrapped, that is
    // after the all-ones address, which nothing follows.
    for (; i >= 0 && ++next[size_t(i)] == 0; --i) {
    }
    return i >= 0 && b.ipv6_from == next;
}

// Closes the input on every way out of the build, early returns included.
struct Reader {
    OrvaneCsvReader csv;
    ~Reader() { Orvane_csv_close(&csv); }
};

}  // namespace

// o->inputs must not be empty. *writer_out is set as soon as the writer exists, so the caller has
// one to release even when a later row fails.
int Orvane_build_from_csv(OrvaneBuildOptions *o, OrvaneWriter **writer_out,
                          OrvaneBuildCounts *counts, OrvaneProgress *progress) {
    const char *path = o->inputs[0];
    const char *name = Orvane_input_name(path);
    Reader reader;
    std::string error;
    if (!Orvane_csv_open(&reader.csv, path, &error)) {
        Orvane_message("%s", error.c_str());
        return OrvaneExitUsage;
    }
    Orvane_progress_start(progress, reader.csv.fd);
    // A named file was looked at before (Orvane_is_mmdb, Orvane_is_binary); a pipe can be
    // looked at only here, as it is read.
    if (reader.csv.fd == 0 && Orvane_csv_starts_with_nul(&reader.csv)) {
        Orvane_progress_end(progress);
        Orvane_message(
            "stdin: it holds NUL bytes, which no CSV text does; an MMDB "
            "file is read from standard input only when that is the file itself "
            "(orvane-build - OUT.bin < FILE.mmdb), not a pipe");
        return OrvaneExitInput;
    }

    OrvaneCsvRangeState state;
    OrvaneCsvRecord record;
    auto named = std::make_unique<OrvaneCsvNamed>();
    bool by_name = false;
    OrvaneWriter *writer = nullptr;
    // pending is the last named range, held back because the next row may still extend it.
    OrvaneWriterRange range{}, pending{};
    bool have_pending = false;
    int status = OrvaneExitOk;
    uint64_t line = 0;
    // A range that starts at the top address is reported and skipped, which counts as success: the
    // build goes on, and written[] does not include it.
    auto add = [&](const OrvaneWriterRange &r) {
        if (Orvane_starts_at_top(r)) {
            Orvane_top_address_left_out(name, r.family);
            return true;
        }
        if (!Orvane_writer_add(writer, r, &error)) return false;
        ++counts->written[r.family == 4 ? 0 : 1];
        return true;
    };
    for (bool first = true;; first = false) {
        OrvaneCsvStatus read = Orvane_csv_next(&reader.csv, &record, &error, &line);
        if (read == OrvaneCsvEnd) break;
        if (read == OrvaneCsvError) {
            // A failed read exits as a usage error, malformed CSV as an input error.
            status = reader.csv.read_error != 0 ? OrvaneExitUsage : OrvaneExitInput;
            break;
        }
        line = record.line;
        if (first) {
            bool header = o->header == OrvaneHeaderYes ||
                          (o->header == OrvaneHeaderAuto && Orvane_csv_is_header(record));
            by_name = header && Orvane_csv_wants_names(record, o->map);
            if (!header && Orvane_csv_wants_names(record, o->map)) {
                error = "--map needs a header line that names the columns";
                status = OrvaneExitUsage;
                break;
            }
            // Runs before the test for type 0, because the named columns can choose the type.
            if (by_name &&
                !Orvane_csv_named_setup(named.get(), record, o->map, &o->db_type, &error)) {
                status = OrvaneExitInput;
                break;
            }
            if (o->db_type == 0) {
                // A header meant to name its columns, whose range column's name was not
                // understood, says which; the columns are then taken by position.
                std::string stray = header ? Orvane_csv_stray_header_name(record, o->map) : "";
                if (!stray.empty()) {
                    error = stray + ", so the columns are taken by position, which needs --type";
                    status = OrvaneExitInput;
                    break;
                }
                Orvane_message("--type is required");
                return OrvaneExitUsage;
            }
            if (o->column_count != 0 && o->column_count < Orvane_highest_column(o->db_type)) {
                Orvane_message("type %d needs at least %d columns", o->db_type,
                               Orvane_highest_column(o->db_type));
                return OrvaneExitUsage;
            }
            // The type goes into a copy, so the caller's writer options stay as they were.
            OrvaneWriterOptions wo = o->writer;
            wo.db_type = uint8_t(o->db_type);
            writer = *writer_out = Orvane_writer_new(wo);
            if (writer == nullptr) {
                Orvane_message("cannot set up a writer for these options");
                return OrvaneExitUsage;
            }
            Orvane_csv_range_init(&state, o->db_type);
            if (header) {
                if (!by_name && !Orvane_csv_check_header(&state, record, &error)) {
                    status = OrvaneExitInput;
                    break;
                }
                // Nothing is dropped without a word: a header that auto found is named.
                if (o->header == OrvaneHeaderAuto) {
                    Orvane_message("%s: line 1 taken as a header: %s", name,
                                   joined(record).c_str());
                }
                continue;
            }
        }
        bool ok = by_name ? Orvane_csv_named_to_range(named.get(), &state, &record, &range, &error)
                          : Orvane_csv_to_range(&state, &record, &range, &error);
        if (!ok) {
            status = OrvaneExitInput;
            break;
        }
        // Counted before merging: three neighbouring networks with equal values add 3 to read[]
        // and 1 to written[].
        ++counts->read[range.family == 4 ? 0 : 1];
        Orvane_progress_rows(progress, counts->read[0] + counts->read[1], reader.csv.bytes_read);
        if (!by_name) {
            if (!add(range)) {
                status = OrvaneExitInput;
                break;
            }
            continue;
        }
        // Named columns usually come from a per-network dump: neighbours with equal values
        // become one range, and a row that keeps no field is left to the gap around it.
        if (answers_as_gap(range)) {
            // A gap row ends the run before it and is not written itself, so equal rows on both
            // sides of it stay two ranges.
            if (have_pending && !add(pending)) {
                status = OrvaneExitInput;
                break;
            }
            have_pending = false;
            continue;
        }
        if (have_pending && follows(pending, range) && same_values(pending, range)) {
            pending.ipv4_to = range.ipv4_to;
            pending.ipv6_to = range.ipv6_to;
            continue;
        }
        if (have_pending && !add(pending)) {
            status = OrvaneExitInput;
            break;
        }
        // Swapping reuses the string buffers. The old values left in range do no harm: the next
        // named row sets every text and both coordinates again.
        std::swap(pending, range);
        have_pending = true;
    }
    // No later row pushes out the last pending range, so it is added here.
    if (status == OrvaneExitOk && have_pending && !add(pending)) status = OrvaneExitInput;
    // Tests rows read, not ranges written: an input of gap rows alone is accepted, a header alone
    // is not.
    if (status == OrvaneExitOk && counts->read[0] + counts->read[1] == 0) {
        error = "no ranges in the input";
        status = OrvaneExitInput;
    }
    if (status == OrvaneExitOk) return OrvaneExitOk;
    Orvane_progress_end(progress);
    // Usage errors from the checks above concern the command line, so they are printed without a
    // file and line; a read error keeps the input's name.
    if (status == OrvaneExitUsage && reader.csv.read_error == 0) {
        Orvane_message("%s", error.c_str());
    } else if (line != 0) {
        Orvane_message("%s:%llu: %s", name, static_cast<unsigned long long>(line), error.c_str());
    } else {
        Orvane_message("%s: %s", name, error.c_str());
    }
    return status;
}
