// The orvane-status handler. Each section of the page is a list of facts (a JSON name, a
// label, a value), written once and rendered both as an HTML table and as a JSON object, so
// a new fact is one more line in database_facts or counter_facts. ?metrics gives the same in
// the Prometheus text format (status_metrics.h).
#include "module/status_page.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

// clang-format off
#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "http_main.h"
#include "http_protocol.h"
#include "mod_core.h"
#include "apr_strings.h"
#include "apr_tables.h"
// clang-format on

#include "module/auto_reload.h"
#include "module/counters.h"
#include "module/settings.h"
#include "module/status_metrics.h"
#include "orvane/orvane.h"
#include "orvane/orvane_facts.h"
#include "orvane/version.h"
#include "published/json_text.h"

namespace {

// The kind picks which value member of Fact counts and how it is written. In JSON, text and times
// are quoted, numbers and seconds stand bare, and FactNone is null; in HTML, FactNone is a dash.
enum FactKind { FactText, FactNumber, FactTime, FactSeconds, FactNone };

// Only the value member that kind names is read. Strings are borrowed, not copied, so they must
// outlive the rendering. An array of Fact declared without values has indeterminate key, label and
// kind, so only the elements a fill function has counted may be read.
struct Fact {
    const char *key;    // the JSON member name
    const char *label;  // the HTML row heading
    FactKind kind;
    const char *text = nullptr;
    uint64_t number = 0;
    OrvaneTime time = {};
    double seconds = 0;
};

Fact text_fact(const char *key, const char *label, const char *text) {
    return Fact{key, label, FactText, text, 0, {}, 0};
}
Fact number_fact(const char *key, const char *label, uint64_t number) {
    return Fact{key, label, FactNumber, nullptr, number, {}, 0};
}
// A time of zero seconds and zero nanoseconds stands for "not known" and becomes a FactNone, so
// the page shows a dash or null instead of 1970-01-01T00:00:00Z.
Fact time_fact(const char *key, const char *label, OrvaneTime time) {
    if (time.seconds == 0 && time.nanoseconds == 0) return Fact{key, label, FactNone};
    return Fact{key, label, FactTime, nullptr, 0, time, 0};
}
Fact seconds_fact(const char *key, const char *label, double seconds) {
    return Fact{key, label, FactSeconds, nullptr, 0, {}, seconds};
}
Fact no_fact(const char *key, const char *label) {
    return Fact{key, label, FactNone};
}

// The capacity of the arrays that database_facts (10 facts) and counter_facts (7) fill. Neither
// checks a bound, so this must grow before a section has more than 16 facts.
constexpr int MAX_FACTS = 16;

// One database as the page shows it: every server whose lookups read the same image (or,
// reading the file, the same handle).
struct Entry {
    const OrvaneDatabase *database;
    const char *path;
    // Serves only as an identity: collect_entries compares this pointer and nothing here reads
    // through it.
    const void *image;
    apr_array_header_t *servers;  // const char *: the name of each server
};

// The name a server answers to, with its port when ServerName gives one.
const char *server_name(apr_pool_t *pool, const server_rec *server) {
    const char *name = server->server_hostname != nullptr ? server->server_hostname : "";
    if (server->port == 0) return name;
    return apr_psprintf(pool, "%s:%u", name, unsigned(server->port));
}

// The servers in the order of the configuration: the main server, then the virtual hosts,
// which Apache keeps last one first.
apr_array_header_t *servers_in_order(apr_pool_t *pool) {
    apr_array_header_t *servers = apr_array_make(pool, 8, sizeof(server_rec *));
    // The main server heads the list, so the walk starts behind it and line up the virtual hosts
    // last one first. Pushing the main server after them and reversing the whole gives the wanted
    // order: C, B, A, main becomes main, A, B, C.
    for (server_rec *server = ap_server_conf->next; server != nullptr; server = server->next) {
        APR_ARRAY_PUSH(servers, server_rec *) = server;
    }
    APR_ARRAY_PUSH(servers, server_rec *) = ap_server_conf;
    for (int i = 0, j = servers->nelts - 1; i < j; ++i, --j) {
        std::swap(APR_ARRAY_IDX(servers, i, server_rec *), APR_ARRAY_IDX(servers, j, server_rec *));
    }
    return servers;
}

// Groups the servers by the image they read, in one pass over the configuration. Entries therefore
// stand in the order of the first server that uses each image, and that server supplies the path
// and the handle shown.
apr_array_header_t *collect_entries(request_rec *request) {
    apr_array_header_t *entries = apr_array_make(request->pool, 4, sizeof(Entry));
    apr_array_header_t *servers = servers_in_order(request->pool);
    for (int i = 0; i < servers->nelts; ++i) {
        server_rec *server = APR_ARRAY_IDX(servers, i, server_rec *);
        const OrvaneServerSettings *settings = Orvane_settings_of(server);
        const OrvaneDatabase *database = Orvane_current_database(settings, request);
        // A server that has lookups switched off, or no database open, adds nothing, so the result
        // may be an empty array.
        if (!settings->enabled || database == nullptr) continue;
        OrvaneDatabaseFacts about;
        Orvane_database_facts(database, &about);
        // Without an image in memory the handle's own address is the key, so servers are then
        // grouped only when they hold the very same handle.
        const void *image = about.image != nullptr ? about.image : database;
        Entry *entry = nullptr;
        for (int e = 0; e < entries->nelts && entry == nullptr; ++e) {
            if (APR_ARRAY_IDX(entries, e, Entry).image == image) {
                entry = &APR_ARRAY_IDX(entries, e, Entry);
            }
        }
        if (entry == nullptr) {
            // A push may move the array's elements, so a pointer to an entry holds only until the
            // next new entry. This one is looked up afresh for each server and not kept.
            entry = &APR_ARRAY_PUSH(entries, Entry);
            *entry = Entry{database, settings->db_file, image,
                           apr_array_make(request->pool, 4, sizeof(const char *))};
        }
        APR_ARRAY_PUSH(entry->servers, const char *) = server_name(request->pool, server);
    }
    return entries;
}

// Fills facts from the start and returns how many it wrote; the order here is the order of the
// table rows and JSON members. The caller's array needs room for MAX_FACTS.
int database_facts(const Entry &entry, Fact *facts) {
    const OrvaneDatabase *database = entry.database;
    OrvaneDatabaseFacts about;
    Orvane_database_facts(database, &about);
    bool memory = about.access_mode == MemoryCache;
    int n = 0;
    facts[n++] = text_fact("path", "Path", entry.path);
    facts[n++] = number_fact("type", "Type", database->db_type);
    facts[n++] = number_fact("ipv4_rows", "IPv4 rows", database->ipv4_count);
    facts[n++] = number_fact("ipv6_rows", "IPv6 rows", database->ipv6_count);
    facts[n++] = number_fact("file_size", "File size (bytes)", about.file_size);
    facts[n++] = time_fact("modified", "File modified (UTC)", about.modified);
    facts[n++] = text_fact("access_mode", "Access mode", memory ? "MemoryCache" : "FileIo");
    // The load time and duration apply only to an image held in memory. In the other mode the
    // facts stay in the list without a value, so the JSON object has the same members in both
    // modes.
    facts[n++] = memory ? time_fact("loaded", "Image loaded (UTC)", about.loaded)
                        : no_fact("loaded", "Image loaded (UTC)");
    facts[n++] = memory ? seconds_fact("load_seconds", "Load took (seconds)",
                                       double(about.load_nanoseconds) / 1e9)
                        : no_fact("load_seconds", "Load took (seconds)");
    facts[n++] = number_fact("servers_sharing_image", "Server configurations sharing it",
                             uint64_t(entry.servers->nelts));
    return n;
}

// Works as database_facts does, and may be given the same array once the earlier facts are
// rendered, since it overwrites from the first element.
int counter_facts(const OrvaneCounterTotals &totals, Fact *facts) {
    int n = 0;
    facts[n++] = text_fact("counted_in", "Counted in",
                           totals.shared ? "all processes of the server since its last start"
                                         : "the process that served this page");
    facts[n++] = number_fact("lookups", "Lookups", totals.lookups);
    facts[n++] = number_fact("found", "Found", totals.outcomes[OrvaneOutcomeFound]);
    facts[n++] = number_fact("not_found", "Not found", totals.outcomes[OrvaneOutcomeNotFound]);
    facts[n++] = number_fact("invalid_addresses", "Invalid addresses",
                             totals.outcomes[OrvaneOutcomeInvalid]);
    facts[n++] =
        number_fact("error_results", "Other error results", totals.outcomes[OrvaneOutcomeError]);
    // With no lookups the mean would be 0/0, a NaN that JSON cannot express, so the fact has no
    // value. Otherwise 3,000,000 ns over 2,000 lookups is 1,500 ns, shown as 0.000001500.
    facts[n++] = totals.lookups == 0
                     ? no_fact("mean_lookup_seconds", "Mean lookup time (seconds)")
                     : seconds_fact("mean_lookup_seconds", "Mean lookup time (seconds)",
                                    double(totals.nanoseconds) / double(totals.lookups) / 1e9);
    return n;
}

// ISO 8601 in UTC, to the second.
std::string iso_time(int64_t seconds) {
    time_t t = time_t(seconds);
    struct tm utc;
    char text[32];
    // gmtime_r fails when the year does not fit in struct tm, and strftime returns 0 when the text
    // does not fit. Either way the page shows "?" and is still built. A usual result has 20
    // characters, such as 1970-01-01T00:00:00Z for 0.
    if (gmtime_r(&t, &utc) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        return "?";
    }
    return text;
}

// The value as bare text, neither quoted nor escaped: json_member and html_table each add what
// their format needs. A null text and a FactNone both give an empty string.
std::string plain_value(const Fact &fact) {
    char text[64];
    switch (fact.kind) {
        case FactText:
            return fact.text != nullptr ? fact.text : "";
        case FactNumber:
            std::snprintf(text, sizeof text, "%" PRIu64, fact.number);
            return text;
        case FactTime:
            return iso_time(fact.time.seconds);
        case FactSeconds:
            // Nine decimals keep whole nanoseconds, and the fixed form never turns a tiny mean
            // into exponent notation.
            std::snprintf(text, sizeof text, "%.9f", fact.seconds);
            return text;
        case FactNone:
            break;
    }
    return "";
}

// Text and times go through the JSON string writer, which quotes and escapes them. Numbers and
// seconds are appended as they are, so plain_value must give valid JSON numbers for those kinds.
void json_member(std::string *out, const Fact &fact) {
    Orvane_json_append_string(out, fact.key);
    out->push_back(':');
    switch (fact.kind) {
        case FactText:
        case FactTime:
            Orvane_json_append_string(out, plain_value(fact));
            break;
        case FactNumber:
        case FactSeconds:
            out->append(plain_value(fact));
            break;
        case FactNone:
            out->append("null");
            break;
    }
}

// Writes the members without the surrounding braces, so that render_json can add the "servers"
// array to the same object.
void json_object(std::string *out, const Fact *facts, int count) {
    for (int i = 0; i < count; ++i) {
        if (i > 0) out->push_back(',');
        json_member(out, facts[i]);
    }
}

std::string render_json(apr_array_header_t *entries, const OrvaneCounterTotals &totals) {
    Fact facts[MAX_FACTS];
    std::string out = "{\"version\":";
    Orvane_json_append_string(&out, ORVANE_VERSION_STRING);
    out.append(",\"databases\":[");
    for (int i = 0; i < entries->nelts; ++i) {
        const Entry &entry = APR_ARRAY_IDX(entries, i, Entry);
        out.append(i > 0 ? ",{" : "{");
        // The inner call fills facts and returns the count before json_object starts, since
        // arguments are evaluated before the call. The comma that opens "servers" below relies on
        // database_facts giving at least one fact.
        json_object(&out, facts, database_facts(entry, facts));
        out.append(",\"servers\":[");
        for (int s = 0; s < entry.servers->nelts; ++s) {
            if (s > 0) out.push_back(',');
            Orvane_json_append_string(&out, APR_ARRAY_IDX(entry.servers, s, const char *));
        }
        out.append("]}");
    }
    out.append("],\"counters\":{");
    json_object(&out, facts, counter_facts(totals, facts));
    out.append("}}\n");
    return out;
}

// The last argument, 0, leaves bytes outside ASCII as they are instead of turning them into
// character references. The escaped copy is made in pool and stays there until the pool is
// cleared.
void html_text(std::string *out, apr_pool_t *pool, const std::string &text) {
    out->append(ap_escape_html2(pool, text.c_str(), 0));
}

void html_table(std::string *out, apr_pool_t *pool, const Fact *facts, int count) {
    out->append("<table>\n");
    for (int i = 0; i < count; ++i) {
        out->append("<tr><th>");
        // Labels are appended unescaped, so they must remain literals that are valid HTML. Values
        // can hold a path from the configuration and go through html_text.
        out->append(facts[i].label);
        out->append("</th><td>");
        if (facts[i].kind == FactNone) {
            // Written directly, because html_text would escape the ampersand and show the entity's
            // name.
            out->append("&mdash;");
        } else {
            html_text(out, pool, plain_value(facts[i]));
        }
        out->append("</td></tr>\n");
    }
    out->append("</table>\n");
}

// The style sheet is inline, which is why the Content-Security-Policy set in serve has to allow
// inline styles.
const char *const HTML_HEAD =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>mod_orvane status</title>\n<style>\n"
    "body{font-family:sans-serif;margin:2em;color:#222;max-width:60em}\n"
    "h1{font-size:1.5em}h2{font-size:1.15em;margin-top:1.6em}\n"
    "table{border-collapse:collapse;margin:.5em 0}\n"
    "th,td{border:1px solid #ccc;padding:.3em .7em;text-align:left;vertical-align:top}\n"
    "th{background:#f2f4f7;font-weight:600;width:18em}\n"
    "td{font-family:monospace}p.note{color:#555}\n"
    "</style>\n</head>\n<body>\n<h1>mod_orvane status</h1>\n";

std::string render_html(request_rec *request, apr_pool_t *pool, apr_array_header_t *entries,
                        const OrvaneCounterTotals &totals) {
    Fact facts[MAX_FACTS];
    std::string out = HTML_HEAD;
    out.append("<p class=\"note\">mod_orvane " ORVANE_VERSION_STRING ". Generated ");
    // request_time counts microseconds, while iso_time takes whole seconds.
    out.append(iso_time(apr_time_sec(request->request_time)));
    out.append(
        ". The same page as JSON: add <code>?json</code> to the address; for Prometheus, "
        "<code>?metrics</code>.</p>\n");
    if (entries->nelts == 0)
        out.append("<p>No server of this configuration has a database open.</p>\n");
    for (int i = 0; i < entries->nelts; ++i) {
        const Entry &entry = APR_ARRAY_IDX(entries, i, Entry);
        out.append("<h2>Database ");
        html_text(&out, pool, entry.path);
        out.append("</h2>\n");
        html_table(&out, pool, facts, database_facts(entry, facts));
        out.append("<p>Servers: ");
        for (int s = 0; s < entry.servers->nelts; ++s) {
            if (s > 0) out.append(", ");
            out.append("<code>");
            html_text(&out, pool, APR_ARRAY_IDX(entry.servers, s, const char *));
            out.append("</code>");
        }
        out.append("</p>\n");
    }
    out.append("<h2>Lookups</h2>\n");
    html_table(&out, pool, facts, counter_facts(totals, facts));
    out.append("</body>\n</html>\n");
    return out;
}

// Whether the query string holds the parameter name, bare or with a value (a scraper's
// configured parameters come as name=value).
bool has_parameter(const char *args, const char *name) {
    if (args == nullptr) return false;
    size_t name_length = std::strlen(name);
    for (const char *p = args; *p != '\0';) {
        // Each round looks at one parameter, up to the next "&" or ";". The name must fill it or
        // be followed by "=": "json", "json=1" and "a=1&json" hold "json", but "jsonp=1" and
        // "xjson" do not. Case matters, and percent escapes are not decoded.
        size_t length = std::strcspn(p, "&;");
        if (length >= name_length && std::strncmp(p, name, name_length) == 0 &&
            (length == name_length || p[name_length] == '=')) {
            return true;
        }
        p += length;
        // Steps over the separator but not over the terminating NUL, where the loop has to stop.
        if (*p != '\0') ++p;
    }
    return false;
}

std::string render_metrics(apr_pool_t *pool, apr_array_header_t *entries,
                           const OrvaneCounterTotals &totals) {
    // The extra element keeps the allocation from being of size zero when no database is open. The
    // elements borrow the entries' pointers.
    auto *databases = static_cast<OrvaneMetricsDatabase *>(
        apr_palloc(pool, sizeof(OrvaneMetricsDatabase) * size_t(entries->nelts + 1)));
    for (int i = 0; i < entries->nelts; ++i) {
        const Entry &entry = APR_ARRAY_IDX(entries, i, Entry);
        databases[i] = OrvaneMetricsDatabase{entry.database, entry.path, entry.servers->nelts};
    }
    return Orvane_metrics_text(databases, entries->nelts, totals);
}

// Builds the whole body before sending any of it, so the length is known and an exception while
// building can still become an error status. When the query holds both names, "metrics" wins over
// "json".
int serve(request_rec *request) {
    apr_array_header_t *entries = collect_entries(request);
    OrvaneCounterTotals totals = Orvane_counters_read();
    std::string body;
    if (has_parameter(request->args, "metrics")) {
        ap_set_content_type(request, ORVANE_METRICS_TYPE);
        body = render_metrics(request->pool, entries, totals);
    } else if (has_parameter(request->args, "json")) {
        ap_set_content_type(request, "application/json");
        body = render_json(entries, totals);
    } else {
        ap_set_content_type(request, "text/html; charset=utf-8");
        // The page has no scripts and no outside resources, and says so.
        apr_table_setn(request->headers_out, "Content-Security-Policy",
                       "default-src 'none'; style-src 'unsafe-inline'");
        body = render_html(request, request->pool, entries, totals);
    }
    // Headers must be set before the first write. apr_table_setn keeps the pointers without
    // copying, which suits string literals.
    apr_table_setn(request->headers_out, "Cache-Control", "no-store");
    apr_table_setn(request->headers_out, "X-Content-Type-Options", "nosniff");
    ap_set_content_length(request, apr_off_t(body.size()));
    // Apache gives a HEAD request the method number of GET and sets header_only, so HEAD gets the
    // same headers and Content-Length as GET, without the body.
    if (!request->header_only) ap_rwrite(body.data(), int(body.size()), request);
    return OK;
}

}  // namespace

int Orvane_status_handler(request_rec *request) {
    // The handler name may be null, which strcmp does not accept, so that is tested first.
    // Declining lets Apache try its other handlers.
    if (request->handler == nullptr || std::strcmp(request->handler, "orvane-status") != 0) {
        return DECLINED;
    }
    // The Allow header (of a 405 answer and of OPTIONS) is made from allowed_methods, not
    // from allowed. OPTIONS is answered here: the core's handler would add POST.
    constexpr apr_int64_t methods = (AP_METHOD_BIT << M_GET) | (AP_METHOD_BIT << M_OPTIONS);
    // Set before the method is examined, so that both the OPTIONS answer and the 405 below carry
    // them.
    request->allowed |= methods;
    request->allowed_methods->method_mask |= methods;
    if (request->method_number == M_OPTIONS) return ap_send_http_options(request);
    if (request->method_number != M_GET) return HTTP_METHOD_NOT_ALLOWED;
    // Nothing may throw into the server: a page that cannot be built is a failed request.
    try {
        return serve(request);
    } catch (...) {
        // An exception must not unwind through the server's C code. serve writes only after the
        // body is complete, so nothing of the page has been sent when building it fails.
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, request, "orvane-status: out of memory");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
}
