/*
 * Feeds one address family of a CSV file to a merged build, one non-overlapping piece at a time
 * and in ascending order. The first record is read on its own to settle how the columns are
 * understood; the file is then opened again and walked from its start. During the walk, read_row
 * parses and filters rows and interns their values, and next_range sweeps over them with one row
 * read ahead, cutting a piece where a row starts or ends. The sweep position, the open rows and
 * the counters live in the OrvaneCsvSource.
 */
#include "builder/csv_source.h"

#include <cstdio>

#include "builder/exit_status.h"
#include "builder/progress.h"
#include "builder/range_end.h"

namespace {

// by_name and asn exclude each other, as one needs a header and the other needs its absence. With
// both false the columns are taken by position, which is also how an empty input ends up.
struct FirstLine {
    bool header = false, by_name = false, asn = false;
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
    // An empty input is no failure: first keeps its defaults, as there is no record to judge.
    if (*empty) return true;
    first->header = o.header == OrvaneHeaderYes ||
                    (o.header == OrvaneHeaderAuto && Orvane_csv_is_header(*record));
    first->asn = !first->header && o.header != OrvaneHeaderYes && Orvane_csv_asn_row(*record);
    bool wants_names = Orvane_csv_wants_names(*record, o.map);
    // A first row in the ASN layout is let through even when --map names columns; by_name then
    // stays false, so the map is not applied.
    if (wants_names && !first->header && !first->asn) {
        *error = "--map needs a header line that names the columns";
        *status = OrvaneExitUsage;
        return false;
    }
    first->by_name = first->header && wants_names;
    return true;
}

// The next row of the family, its values interned in the source's table.
OrvaneSourceStatus read_row(OrvaneCsvSource *s, OrvaneSourceRange *out, std::string *error) {
    for (;;) {
        uint64_t line = 0;
        OrvaneCsvStatus read = Orvane_csv_next(&s->reader, &s->record, error, &line);
        if (read == OrvaneCsvEnd) return OrvaneSourceEnd;
        if (read == OrvaneCsvError) {
            *error = std::to_string(line) + ": " + *error;
            return OrvaneSourceError;
        }
        // The file was opened again after its first record was judged, so a header comes by once
        // more and has to be dropped here.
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
        // Rows of the other family are dropped only after they have been converted, so a bad IPv6
        // row also stops the IPv4 walk.
        if (s->range.family != s->source.family) continue;
        OrvaneValues v;
        for (int f = 0; f < OrvaneFieldCount; ++f) {
            if (!s->gives[f]) {
                v.texts[f].assign(1, '-');
                continue;
            }
            v.texts[f].swap(s->range.texts[f]);
            bool number = f == OrvaneFieldLatitude || f == OrvaneFieldLongitude;
            // A coordinate counts as held on every row once its column is given, since 0 can be a
            // real latitude or longitude. Any other field is missing when its text is "-".
            if (number || v.texts[f] != "-") v.held |= uint32_t(1) << f;
        }
        v.latitude = s->gives[OrvaneFieldLatitude] ? s->range.latitude : 0;
        v.longitude = s->gives[OrvaneFieldLongitude] ? s->range.longitude : 0;
        OrvaneU128 from = 0, to = 0;
        if (s->range.family == 4) {
            from = s->range.ipv4_from;
            to = s->range.ipv4_to;
        } else {
            for (int i = 0; i < 16; ++i) {
                // Bytes come most significant first: 0x20 then 0x01 gives 0x2001 after two steps,
                // and sixteen steps fill all 128 bits.
                from = from << 8 | s->range.ipv6_from[size_t(i)];
                to = to << 8 | s->range.ipv6_to[size_t(i)];
            }
        }
        *out = {from, to, Orvane_value_id(&s->values, v), -1};
        ++s->source.read;
        return OrvaneSourceNext;
    }
}

// Called when the sweep has run out of rows, as the count is final only then.
void overlap_notice(const OrvaneCsvSource &s) {
    if (s.overlapping == 0) return;
    Orvane_message(
        "%s: %llu row%s overlap%s rows before; where rows overlap, the "
        "narrower range is taken (--overlapping-rows refuse refuses them)",
        s.source.name.c_str(), static_cast<unsigned long long>(s.overlapping),
        s.overlapping == 1 ? "" : "s", s.overlapping == 1 ? "s" : "");
}

// The rows as pieces that do not overlap: where rows overlap, the narrowest one's values.
OrvaneSourceStatus next_range(void *state, OrvaneSourceRange *out, std::string *error) {
    // A sweep with at as the next address to hand out. Rows 10-20 (A) and 15-17 (B) come out as
    // 10-14 A, 15-17 B, 18-20 A: the first piece stops short of the row ahead, the second ends
    // with the narrower row, and the third resumes the row still open. This needs rows ascending
    // by from, since only one row is read ahead.
    auto *s = static_cast<OrvaneCsvSource *>(state);
    const OrvaneU128 top = s->source.family == 4 ? OrvaneU128(UINT32_MAX) : ~OrvaneU128(0);
    for (;;) {
        if (!s->have_ahead && !s->ended) {
            OrvaneSourceStatus status = read_row(s, &s->ahead, error);
            if (status == OrvaneSourceError) return status;
            s->have_ahead = status == OrvaneSourceNext;
            s->ended = !s->have_ahead;
        }
        // A piece that ended at the top address leaves at nowhere to go, so this flag closes the
        // open rows instead; for IPv6, end + 1 would wrap to 0.
        if (s->past_top) s->open.clear();
        std::erase_if(s->open, [&](const OrvaneSourceRange &r) { return r.to < s->at; });
        if (s->open.empty()) {
            if (!s->have_ahead) {
                overlap_notice(*s);
                return OrvaneSourceEnd;
            }
            // Addresses between the last open row and the next one are jumped over, so a gap
            // yields no piece. A row taken in here is not counted as overlapping.
            s->at = s->ahead.from;
            s->past_top = false;
            s->open.push_back(s->ahead);
            s->have_ahead = false;
            continue;
        }
        // The row ahead begins while another is still open. Taking it in before a piece is cut
        // lets rows with the same from compete for that piece.
        if (s->have_ahead && s->ahead.from <= s->at) {
            ++s->overlapping;
            s->open.push_back(s->ahead);
            s->have_ahead = false;
            continue;
        }
        OrvaneU128 end = top;
        const OrvaneSourceRange *winner = nullptr;
        for (const OrvaneSourceRange &r : s->open) {
            if (r.to < end) end = r.to;
            // Widths are compared without the + 1, which would overflow for the whole IPv6 space.
            // With <= the later of two equally wide rows wins, as open keeps rows in the order
            // they were read.
            if (winner == nullptr || r.to - r.from <= winner->to - winner->from) winner = &r;
        }
        // The row ahead starts above at here, so its from is at least 1 and the subtraction cannot
        // wrap.
        if (s->have_ahead && s->ahead.from - 1 < end) end = s->ahead.from - 1;
        *out = {s->at, end, winner->value, -1};
        if (end == top) {
            s->past_top = true;
        } else {
            s->at = end + 1;
        }
        return OrvaneSourceNext;
    }
}

// Sets up the columns: named ones, the ASN layout's, or the type's.
bool set_columns(OrvaneCsvSource *s, const OrvaneBuildOptions &o, const OrvaneCsvRecord &record,
                 const FirstLine &first, int db_type, std::string *error) {
    Orvane_csv_range_init(&s->state, db_type);
    // By default only the ASN layout may overlap. Asking for the narrower rule allows it for any
    // layout, and asking for refusal holds for the ASN layout too.
    s->state.overlaps_allowed = o.overlapping_rows == OrvaneOverlapNarrower ||
                                (o.overlapping_rows == OrvaneOverlapDefault && first.asn);
    OrvaneFieldSet keep = Orvane_type_fields(db_type);
    if (first.by_name) {
        s->named = std::make_unique<OrvaneCsvNamed>();
        int type = db_type;
        s->named->quiet = true;  // the fields the type lacks were named with the type
        if (!Orvane_csv_named_setup(s->named.get(), record, o.map, &type, error)) return false;
        s->gives = s->named->mapped;
        if (s->named->names_from_codes) s->gives[OrvaneFieldCountryLong] = true;
    } else if (first.asn) {
        s->state.columns.count = 2;
        s->state.columns.field[0] = OrvaneFieldAsn;
        s->state.columns.field[1] = OrvaneFieldAs;
        s->gives[OrvaneFieldAsn] = s->gives[OrvaneFieldAs] = true;
    } else {
        if (s->header && !Orvane_csv_check_header(&s->state, record, error)) return false;
        s->gives = keep;
    }
    // A field counts only when both the file and the database type have it; read_row writes "-"
    // for the rest.
    for (int f = 0; f < OrvaneFieldCount; ++f) s->gives[f] = s->gives[f] && keep[f];
    return true;
}

}  // namespace

OrvaneCsvSource::~OrvaneCsvSource() {
    Orvane_csv_close(&reader);
}

bool Orvane_csv_asn_row(const OrvaneCsvRecord &record) {
    if (record.count != 4) return false;
    for (int i = 0; i < 2; ++i) {
        // Both ends must be written as addresses; integer ends rule the layout out.
        OrvaneRangeEndKind kind = Orvane_parse_range_end(record.fields[size_t(i)]).kind;
        if (kind != OrvaneRangeEndIpv4Text && kind != OrvaneRangeEndIpv6Text) return false;
    }
    const std::string &asn = record.fields[2];
    // Ten digits are enough for the largest 32-bit number, 4294967295. A sign, a space or an AS
    // prefix rules the row out.
    return !asn.empty() && asn.size() <= 10 &&
           asn.find_first_not_of("0123456789") == std::string::npos;
}

bool Orvane_csv_file_is_asn(const char *path) {
    OrvaneCsvReader reader;
    std::string error;
    if (!Orvane_csv_open(&reader, path, &error)) return false;
    OrvaneCsvRecord record;
    uint64_t line = 0;
    bool asn = Orvane_csv_next(&reader, &record, &error, &line) == OrvaneCsvRecordRead &&
               Orvane_csv_asn_row(record);
    // The reader is a plain struct that closes nothing by itself, so this close is needed on both
    // outcomes.
    Orvane_csv_close(&reader);
    return asn;
}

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
    // Only a guessed header is reported, so that a data row mistaken for one can be noticed.
    if (first.header && o.header == OrvaneHeaderAuto) {
        std::string names;
        for (size_t i = 0; i < record.count; ++i) names += (i ? "," : "") + record.fields[i];
        Orvane_message("%s: line 1 taken as a header: %s", path, names.c_str());
    }
    if (first.asn) {
        Orvane_message(
            "%s: no header line and rows of two addresses, a number and "
            "a name: read as from,to,asn,as",
            path);
        *fields = {};
        (*fields)[OrvaneFieldAsn] = (*fields)[OrvaneFieldAs] = true;
        return true;
    }
    if (first.by_name) {
        auto named = std::make_unique<OrvaneCsvNamed>();
        named->quiet = true;
        // Zero stands for no type, as it does in db_type; only mapped is wanted from this setup.
        int any_type = 0;
        *status = OrvaneExitInput;
        if (!Orvane_csv_named_setup(named.get(), record, o.map, &any_type, error)) return false;
        *fields = named->mapped;
        return true;
    }
    // Columns by position mean nothing without a type. A stray header name, if there is one, goes
    // in front of the message to show why the names were not used.
    if (o.db_type == 0) {
        std::string stray = first.header ? Orvane_csv_stray_header_name(record, o.map) : "";
        *error = stray.empty() ? "--type is required for CSV in the columns of a type"
                               : stray +
                                     ", so the columns are taken by position, which needs "
                                     "--type";
        return false;
    }
    *fields = Orvane_type_fields(o.db_type);
    return true;
}

bool Orvane_csv_source_open(OrvaneCsvSource *s, const OrvaneBuildOptions &o, const char *path,
                            int family, int db_type, std::string *error) {
    // options, path and source.state are plain pointers: o and path must outlive their use through
    // s, and s must stay at its address while ranges are pulled from it.
    s->options = &o;
    s->path = path;
    s->source = {std::string(path) + (family == 4 ? " (IPv4 rows)" : " (IPv6 rows)"), family, s,
                 next_range};
    if (!Orvane_csv_open(&s->reader, path, error)) return false;
    OrvaneCsvRecord record;
    FirstLine first;
    bool empty = false;
    int status;
    if (!first_line(o, &s->reader, &record, &first, &empty, &status, error)) return false;
    // set_columns reads s->header, so it must be set first.
    s->header = first.header;
    s->by_name = first.by_name;
    if (!set_columns(s, o, record, first, db_type, error)) return false;
    // Read again from the start: the first record is part of the walk.
    Orvane_csv_close(&s->reader);
    return Orvane_csv_open(&s->reader, path, error);
}
