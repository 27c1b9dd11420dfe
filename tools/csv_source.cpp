/*
 * Feeds one CSV file to the range merge, one address family at a time. first_line decides from the
 * first record whether it is a header and whether columns go by name; Orvane_csv_source_fields
 * uses that to tell which fields the file gives, before a type is fixed. Orvane_csv_source_open
 * decides again, prepares the row conversion and reopens the file, and next_range then pulls rows
 * on demand and stores their values in the writer. The source's state points back at its
 * OrvaneCsvSource, so an opened one must not move.
 */
#include "tools/csv_source.h"

#include <cstdio>

namespace {

// by_name is set only together with header: names need a line that holds them.
struct FirstLine {
    bool header = false, by_name = false;
};

// Reads the first record of reader and decides what it is.
bool first_line(const OrvaneBuildOptions &o, OrvaneCsvReader *reader, OrvaneCsvRecord *record,
                FirstLine *first, bool *empty, int *status, std::string *error) {
    uint64_t line = 0;
    OrvaneCsvStatus read = Orvane_csv_next(reader, record, error, &line);
    *empty = read == OrvaneCsvEnd;
    if (read == OrvaneCsvError) {
        *error = std::to_string(line) + ": " + *error;
        *status = OrvaneExitInput;
        return false;
    }
    // An empty file is no error here: first keeps its defaults and *status is left alone.
    if (*empty) return true;
    first->header = o.header == OrvaneHeaderYes ||
                    (o.header == OrvaneHeaderAuto && Orvane_csv_is_header(*record));
    // Asked even without a header, so that a --map the file can't satisfy is refused and not
    // silently ignored.
    bool wants_names = Orvane_csv_wants_names(*record, o.map);
    if (wants_names && !first->header) {
        *error = "--map needs a header line that names the columns";
        *status = OrvaneExitUsage;
        return false;
    }
    first->by_name = first->header && wants_names;
    return true;
}

// Gives the next row of the source's family, or end, or an error prefixed with the row's line
// number.
OrvaneSourceStatus next_range(void *state, OrvaneSourceRange *out, std::string *error) {
    auto *s = static_cast<OrvaneCsvSource *>(state);
    for (;;) {
        uint64_t line = 0;
        OrvaneCsvStatus read = Orvane_csv_next(&s->reader, &s->record, error, &line);
        if (read == OrvaneCsvEnd) return OrvaneSourceEnd;
        if (read == OrvaneCsvError) {
            *error = std::to_string(line) + ": " + *error;
            return OrvaneSourceError;
        }
        // The opening pass saw the first record, but the file was reopened, so a header comes by
        // once more and is skipped here. started makes sure that no later row is.
        bool first = !s->started;
        s->started = true;
        if (first && s->header) continue;
        bool ok = s->by_name ? Orvane_csv_named_to_range(s->named.get(), &s->state, &s->record,
                                                         &s->range, error)
                             : Orvane_csv_to_range(&s->state, &s->record, &s->range, error);
        if (!ok) {
            *error = std::to_string(s->record.line) + ": " + *error;
            return OrvaneSourceError;
        }
        // Rows of the other family are dropped before their values reach the writer; the source
        // opened for that family gives them. A malformed row has already stopped the walk by now,
        // whichever family it belongs to.
        if (s->range.family != s->source.family) continue;
        uint32_t handle;
        if (!Orvane_writer_values(s->writer, s->range, &handle, error)) {
            *error = std::to_string(s->record.line) + ": " + *error;
            return OrvaneSourceError;
        }
        OrvaneU128 from = 0, to = 0;
        if (s->range.family == 4) {
            from = s->range.ipv4_from;
            to = s->range.ipv4_to;
        } else {
            // The bytes come highest first, so each step moves the earlier ones up: 2001:db8::
            // grows as 0x20, 0x2001, 0x20010d and so on to 128 bits.
            for (int i = 0; i < 16; ++i) {
                from = from << 8 | s->range.ipv6_from[size_t(i)];
                to = to << 8 | s->range.ipv6_to[size_t(i)];
            }
        }
        *out = {from, to, handle, -1};
        ++s->rows;
        return OrvaneSourceNext;
    }
}

}  // namespace

// Orvane_csv_source_open returns early on errors without closing the reader, and leaves that to
// this destructor.
OrvaneCsvSource::~OrvaneCsvSource() {
    Orvane_csv_close(&reader);
}

// *status means something only when false is returned: it is preset to the code for a file that
// can't be opened, and success doesn't reset it.
bool Orvane_csv_source_fields(const OrvaneBuildOptions &o, const char *path, OrvaneFieldSet *fields,
                              int *status, std::string *error) {
    OrvaneCsvReader reader;
    *status = OrvaneExitUsage;
    if (!Orvane_csv_open(&reader, path, error)) return false;
    OrvaneCsvRecord record;
    FirstLine first;
    bool empty = false;
    bool ok = first_line(o, &reader, &record, &first, &empty, status, error);
    Orvane_csv_close(&reader);
    if (!ok) return false;
    // Only a guessed header is reported; with --header yes the user already knows.
    if (first.header && o.header == OrvaneHeaderAuto) {
        std::string names;
        for (size_t i = 0; i < record.count; ++i) names += (i ? "," : "") + record.fields[i];
        std::fprintf(stderr, "orvane-build: %s: line 1 taken as a header: %s\n", path,
                     names.c_str());
    }
    if (first.by_name) {
        // This setup only finds out which fields the header maps, with type 0 as none is chosen
        // yet. Orvane_csv_source_open repeats it with the real type.
        auto named = std::make_unique<OrvaneCsvNamed>();
        named->quiet = true;
        int any_type = 0;
        *status = OrvaneExitInput;
        if (!Orvane_csv_named_setup(named.get(), record, o.map, &any_type, error)) return false;
        *fields = named->mapped;
        return true;
    }
    // Columns taken by position get their meaning from the type alone, so without one there is
    // nothing to go by.
    if (o.db_type == 0) {
        std::string stray = first.header ? Orvane_csv_stray_header_name(record, o.map) : "";
        *error = stray.empty() ? "--type is required for CSV in the columns of a type"
                               : stray + ", so the columns are taken by position, which needs "
                                         "--type";
        return false;
    }
    *fields = Orvane_type_fields(o.db_type);
    return true;
}

// s keeps pointers to o, path and writer, so all three must outlive it.
bool Orvane_csv_source_open(OrvaneCsvSource *s, const OrvaneBuildOptions &o, const char *path,
                            int family, int db_type, OrvaneWriter *writer, std::string *error) {
    s->options = &o;
    s->path = path;
    s->writer = writer;
    s->source = {std::string(path) + (family == 4 ? " (IPv4 rows)" : " (IPv6 rows)"), family, s,
                 next_range};
    if (!Orvane_csv_open(&s->reader, path, error)) return false;
    OrvaneCsvRecord record;
    FirstLine first;
    bool empty = false;
    // first_line needs a place for the exit status; callers here learn only true or false.
    int status;
    if (!first_line(o, &s->reader, &record, &first, &empty, &status, error)) return false;
    s->header = first.header;
    s->by_name = first.by_name;
    Orvane_csv_range_init(&s->state, db_type);
    if (s->by_name) {
        s->named = std::make_unique<OrvaneCsvNamed>();
        int type = db_type;
        s->named->quiet = true;  // the fields the type lacks were named with the type
        if (!Orvane_csv_named_setup(s->named.get(), record, o.map, &type, error)) return false;
    } else if (s->header && !Orvane_csv_check_header(&s->state, record, error)) {
        return false;
    }
    // Read again from the start: the first record is part of the walk.
    Orvane_csv_close(&s->reader);
    return Orvane_csv_open(&s->reader, path, error);
}
