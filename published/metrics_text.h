// Label values of the Prometheus text exposition format (version 0.0.4) for texts of any
// bytes, such as database paths: the format reads UTF-8 and knows three escapes.
#ifndef ORVANE_PUBLISHED_METRICS_TEXT_H
#define ORVANE_PUBLISHED_METRICS_TEXT_H

#include <string>
#include <string_view>

// Appends text in double quotes: backslash, double quote and line feed escaped (\\, \", \n),
// valid UTF-8 as it is, and each byte that starts no valid UTF-8 sequence as U+FFFD, so that
// the value parses whatever the bytes.
void Orvane_metrics_append_label_value(std::string *out, std::string_view text);

#endif
