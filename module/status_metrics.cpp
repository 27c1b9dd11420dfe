/*
 * Renders the lookup counters and the configured databases as Prometheus text and returns it as
 * one string. Orvane_metrics_text writes the build line and the counters first, then walks
 * DATABASE_SERIES, whose rows each pair a metric family with the function that writes its samples.
 * The databases are merged by path and their facts read once beforehand, so all families of a
 * scrape describe the same reading. A family's HELP and TYPE lines have to go out before its
 * samples, so family() is called ahead of sample() throughout.
 */
#include "module/status_metrics.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "orvane/orvane_facts.h"
#include "orvane/version.h"
#include "published/metrics_text.h"

namespace {

// help goes out unescaped, so it must hold no newline or backslash; the callers pass plain
// literals.
void family(std::string *out, const char *name, const char *type, const char *help) {
    out->append("# HELP ").append(name).append(" ").append(help).append("\n");
    out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// name{path="...",extra} value, the value already written as text.
void sample(std::string *out, const char *name, const char *path, const char *extra,
            const char *value) {
    out->append(name);
    if (path != nullptr || extra != nullptr) {
        out->push_back('{');
        // Only the path goes through the label-value helper. extra is copied as it stands, so its
        // caller must already have quoted it.
        if (path != nullptr) {
            out->append("path=");
            Orvane_metrics_append_label_value(out, path);
        }
        if (extra != nullptr) {
            // The comma is needed only between two labels: a path with family="ipv4" gives
            // {path="...",family="ipv4"}, while a null path gives {outcome="found"}.
            if (path != nullptr) out->push_back(',');
            out->append(extra);
        }
        out->push_back('}');
    }
    out->append(" ").append(value).append("\n");
}

std::string number(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

// Nine decimals keep single nanoseconds: 1500000 ns, divided by 1e9 in the callers, prints as
// 0.001500000. Beyond 2^53 ns, about 104 days, a double no longer holds every nanosecond.
std::string seconds(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.9f", value);
    return text;
}

// Written from the two integers, as a double near today's epoch seconds would lose the last
// digits. The zero padding matters: 5 s and 42 ns must read 5.000000042, not 5.42.
std::string timestamp(const OrvaneTime &time) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId64 ".%09d", time.seconds, int(time.nanoseconds));
    return text;
}

// Zero in both parts stands for an unknown time, so the epoch itself counts as unset.
bool is_set(const OrvaneTime &time) {
    return time.seconds != 0 || time.nanoseconds != 0;
}

void counters(std::string *out, const OrvaneCounterTotals &totals) {
    family(out, "orvane_lookups_total", "counter",
           "Lookups the module made for requests, by outcome, since the server's last start or "
           "graceful restart.");
    // The labels are matched to totals.outcomes by position, so they must keep the order of the
    // outcome constants. A new outcome without a label here would still compile, leave a null
    // entry and print a sample with no label at all.
    static const char *const outcomes[OrvaneOutcomeCount] = {
        "outcome=\"found\"", "outcome=\"not_found\"", "outcome=\"invalid_address\"",
        "outcome=\"error_result\""};
    for (int o = 0; o < OrvaneOutcomeCount; ++o) {
        sample(out, "orvane_lookups_total", nullptr, outcomes[o],
               number(totals.outcomes[o]).c_str());
    }
    family(out, "orvane_lookup_seconds_total", "counter", "Time spent in those lookups.");
    sample(out, "orvane_lookup_seconds_total", nullptr, nullptr,
           seconds(double(totals.nanoseconds) / 1e9).c_str());
    family(out, "orvane_counters_shared", "gauge",
           "1 when the counters are the sums over all processes of the server, 0 when they are "
           "those of the process that answered.");
    sample(out, "orvane_counters_shared", nullptr, nullptr, totals.shared ? "1" : "0");
}

// One database as its samples need it: facts read once, the servers of its path summed.
struct Described {
    // database and path are borrowed from the caller's array and must stay valid until the text is
    // built.
    const OrvaneDatabase *database;
    const char *path;
    OrvaneDatabaseFacts facts;
    bool memory;
    int servers;
};

void info_samples(std::string *out, const char *name, const Described &d) {
    std::string labels = "type=\"" + number(d.database->db_type) + "\",access_mode=\"" +
                         (d.memory ? "MemoryCache" : "FileIo") + "\"";
    sample(out, name, d.path, labels.c_str(), "1");
}
void rows_samples(std::string *out, const char *name, const Described &d) {
    sample(out, name, d.path, "family=\"ipv4\"", number(d.database->ipv4_count).c_str());
    sample(out, name, d.path, "family=\"ipv6\"", number(d.database->ipv6_count).c_str());
}
void size_samples(std::string *out, const char *name, const Described &d) {
    sample(out, name, d.path, nullptr, number(d.facts.file_size).c_str());
}
// An unknown time is left out rather than published as 0, which would read as 1970; the family
// then has its header but no sample for this database.
void modified_samples(std::string *out, const char *name, const Described &d) {
    if (is_set(d.facts.modified)) {
        sample(out, name, d.path, nullptr, timestamp(d.facts.modified).c_str());
    }
}
// The image's load: MemoryCache only.
void loaded_samples(std::string *out, const char *name, const Described &d) {
    if (d.memory && is_set(d.facts.loaded)) {
        sample(out, name, d.path, nullptr, timestamp(d.facts.loaded).c_str());
    }
}
void load_duration_samples(std::string *out, const char *name, const Described &d) {
    if (d.memory) {
        sample(out, name, d.path, nullptr, seconds(double(d.facts.load_nanoseconds) / 1e9).c_str());
    }
}
void servers_samples(std::string *out, const char *name, const Described &d) {
    sample(out, name, d.path, nullptr, number(uint64_t(d.servers)).c_str());
}

struct Series {
    const char *name;
    const char *type;
    const char *help;
    // May write several lines for a database, as rows_samples does, or none.
    void (*samples)(std::string *out, const char *name, const Described &d);
};

const Series DATABASE_SERIES[] = {
    {"orvane_database_info", "gauge",
     "A database of the configuration: its path, type and access mode (always 1).", info_samples},
    {"orvane_database_rows", "gauge", "Rows of the database's IPv4 and IPv6 tables.", rows_samples},
    {"orvane_database_file_size_bytes", "gauge", "Size of the database file when it was opened.",
     size_samples},
    {"orvane_database_modified_timestamp_seconds", "gauge",
     "Modification time of the database file as it was loaded.", modified_samples},
    {"orvane_database_loaded_timestamp_seconds", "gauge",
     "When the database's memory image was loaded (MemoryCache only).", loaded_samples},
    {"orvane_database_load_duration_seconds", "gauge",
     "How long reading the file into memory took (MemoryCache only).", load_duration_samples},
    {"orvane_database_servers", "gauge", "Server configurations answering from the database.",
     servers_samples},
};

// The databases to describe: a label set stands once, so a later database of the same path
// adds its servers to the first instead.
std::vector<Described> describe(const OrvaneMetricsDatabase *databases, int count) {
    std::vector<Described> out;
    for (int i = 0; i < count; ++i) {
        bool seen = false;
        for (Described &d : out) {
            // Two entries for one path with 2 and 3 servers become one with 5; type, sizes and
            // times are those of the first entry.
            if (std::strcmp(d.path, databases[i].path) == 0) {
                d.servers += databases[i].servers;
                seen = true;
            }
        }
        if (seen) continue;
        Described d{databases[i].database, databases[i].path, {}, false, databases[i].servers};
        Orvane_database_facts(d.database, &d.facts);
        d.memory = d.facts.access_mode == MemoryCache;
        out.push_back(d);
    }
    return out;
}

}  // namespace

std::string Orvane_metrics_text(const OrvaneMetricsDatabase *databases, int count,
                                const OrvaneCounterTotals &totals) {
    std::string out;
    family(&out, "orvane_build_info", "gauge", "The version of mod_orvane (always 1).");
    sample(&out, "orvane_build_info", nullptr, "version=\"" ORVANE_VERSION_STRING "\"", "1");
    counters(&out, totals);
    std::vector<Described> described = describe(databases, count);
    for (const Series &series : DATABASE_SERIES) {
        family(&out, series.name, series.type, series.help);
        // The databases are the inner loop because the format wants all samples of a family
        // together under its header.
        for (const Described &d : described) series.samples(&out, series.name, d);
    }
    return out;
}
