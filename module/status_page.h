// The status page of `SetHandler orvane-status`: each database of the configuration (path,
// type, rows per family, file identity, load, access mode, the servers sharing its image)
// and the lookup counters. HTML, a JSON document when the query string holds "json", or the
// Prometheus text format when it holds "metrics".
// Nothing on it describes the client that asks.
#ifndef ORVANE_MODULE_STATUS_PAGE_H
#define ORVANE_MODULE_STATUS_PAGE_H

// clang-format off
#include "httpd.h"
// clang-format on

// The content handler; declines every other handler name.
int Orvane_status_handler(request_rec *request);

#endif
