#include "module/status_metrics.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/orvane_facts.h"
#include "published/metrics_text.h"

namespace {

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
        if (path != nullptr) {
            out->append("path=");
            Orvane_metrics_append_label_value(out, path);
        }
        if (extra != nullptr) {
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

std::string seconds(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.9f", value);
    return text;
}

std::string timestamp(const OrvaneTime &time) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId64 ".%09d", time.seconds, int(time.nanoseconds));
    return text;
}

bool is_set(const OrvaneTime &time) {
    return time.seconds != 0 || time.nanoseconds != 0;
}

void counters(std::string *out, const OrvaneCounterTotals &totals) {
    family(out, "orvane_lookups_total", "counter",
           "Lookups the module made for requests, by outcome, since the server's last start or "
           "graceful restart.");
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

struct Series {
    const char *name;
    const char *type;
    const char *help;
};

const Series DATABASE_SERIES[] = {
    {"orvane_database_info", "gauge",
     "A database of the configuration: its path, type and access mode (always 1)."},
    {"orvane_database_rows", "gauge", "Rows of the database's IPv4 and IPv6 tables."},
    {"orvane_database_file_size_bytes", "gauge", "Size of the database file when it was opened."},
    {"orvane_database_modified_timestamp_seconds", "gauge",
     "Modification time of the database file as it was loaded."},
    {"orvane_database_loaded_timestamp_seconds", "gauge",
     "When the database's memory image was loaded (MemoryCache only)."},
    {"orvane_database_load_duration_seconds", "gauge",
     "How long reading the file into memory took (MemoryCache only)."},
    {"orvane_database_servers", "gauge", "Server configurations answering from the database."},
};

// The samples of series s for database d.
void database_samples(std::string *out, int s, const OrvaneMetricsDatabase &d, int servers) {
    const OrvaneDatabase *db = d.database;
    OrvaneDatabaseFacts facts;
    Orvane_database_facts(db, &facts);
    bool memory = db->access_mode == MemoryCache;
    const char *name = DATABASE_SERIES[s].name;
    switch (s) {
        case 0: {
            std::string labels = "type=\"" + number(db->db_type) + "\",access_mode=\"" +
                                 (memory ? "MemoryCache" : "FileIo") + "\"";
            sample(out, name, d.path, labels.c_str(), "1");
            break;
        }
        case 1:
            sample(out, name, d.path, "family=\"ipv4\"", number(db->ipv4_count).c_str());
            sample(out, name, d.path, "family=\"ipv6\"", number(db->ipv6_count).c_str());
            break;
        case 2:
            sample(out, name, d.path, nullptr, number(facts.file_size).c_str());
            break;
        case 3:
            if (is_set(facts.modified)) {
                sample(out, name, d.path, nullptr, timestamp(facts.modified).c_str());
            }
            break;
        case 4:
            if (memory && is_set(facts.loaded)) {
                sample(out, name, d.path, nullptr, timestamp(facts.loaded).c_str());
            }
            break;
        case 5:
            if (memory) {
                sample(out, name, d.path, nullptr,
                       seconds(double(facts.load_nanoseconds) / 1e9).c_str());
            }
            break;
        case 6:
            sample(out, name, d.path, nullptr, number(uint64_t(servers)).c_str());
            break;
    }
}

}  // namespace

std::string Orvane_metrics_text(const OrvaneMetricsDatabase *databases, int count,
                                const OrvaneCounterTotals &totals) {
    std::string out;
    counters(&out, totals);
    constexpr int series = int(sizeof DATABASE_SERIES / sizeof DATABASE_SERIES[0]);
    for (int s = 0; s < series; ++s) {
        family(&out, DATABASE_SERIES[s].name, DATABASE_SERIES[s].type, DATABASE_SERIES[s].help);
        for (int i = 0; i < count; ++i) {
            // A label set stands once: a later database of the same path adds its servers to
            // the first.
            bool seen = false;
            int servers = 0;
            for (int j = 0; j < count; ++j) {
                if (std::strcmp(databases[j].path, databases[i].path) != 0) continue;
                if (j < i) seen = true;
                servers += databases[j].servers;
            }
            if (!seen) database_samples(&out, s, databases[i], servers);
        }
    }
    return out;
}
