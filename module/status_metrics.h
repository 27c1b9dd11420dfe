// The status page in the Prometheus text exposition format (version 0.0.4), for a Prometheus
// server or node-exporter's textfile collector: the lookup counters and each database's
// identity and load, under names of the form orvane_*.
#ifndef ORVANE_MODULE_STATUS_METRICS_H
#define ORVANE_MODULE_STATUS_METRICS_H

#include <string>

#include "module/counters.h"
#include "orvane/orvane.h"

// The media type of the text.
constexpr const char *ORVANE_METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// One database of the configuration as the page lists it.
struct OrvaneMetricsDatabase {
    const OrvaneDatabase *database;
    const char *path;  // as written in OrvaneDBFile
    int servers;       // server configurations answering from it
};

// The whole exposition. Each label value is valid UTF-8 whatever the path's bytes (a byte
// that starts no UTF-8 sequence becomes U+FFFD) and escaped as the format asks. Databases of
// one path are one series, their servers summed, the first one's facts shown.
std::string Orvane_metrics_text(const OrvaneMetricsDatabase *databases, int count,
                                const OrvaneCounterTotals &totals);

#endif
