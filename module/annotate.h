// The request hook: looks the request's client up and publishes the variables.
#ifndef ORVANE_MODULE_ANNOTATE_H
#define ORVANE_MODULE_ANNOTATE_H

// clang-format off
#include "httpd.h"
// clang-format on

// Runs as a post-read-request hook; always returns OK and logs nothing.
int Orvane_annotate_request(request_rec *request);

#endif
