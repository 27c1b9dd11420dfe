// orvane-lookup's batch output, for logs and other streams of addresses: one line per
// address with the variables asked for, tab-separated or as CSV with a header line.
#ifndef ORVANE_TOOLS_LOOKUP_BATCH_H
#define ORVANE_TOOLS_LOOKUP_BATCH_H

#include <string>
#include <vector>

#include "orvane/orvane.h"

enum OrvaneBatchFormat {
    // Tab-separated, no header; a backslash, tab, line feed or carriage return in a value is
    // written \\, \t, \n, \r, so that every line has the same number of fields.
    OrvaneBatchTsv,
    // RFC 4180: a header line of the names, values with a comma, quote or line end quoted
    // (the quote doubled), a line of one empty value as ""; lines end with a line feed.
    OrvaneBatchCsv,
};

struct OrvaneBatch {
    OrvaneBatchFormat format;
    std::vector<int> variables;  // indexes of orvane_published_names, in output order
};

// The variables of a comma-separated list of names: published names ("ORVANE_CITY"), or the
// same without the ORVANE_ prefix ("city"), in any case. False with error naming the first
// name that is none.
bool Orvane_batch_variables(const char *list, std::vector<int> *variables, std::string *error);

// Answers every line of the file fd (empty lines skipped, a line end of CR LF taken as one)
// onto standard output, and first the header where the format has one. A found address gives
// its values; an address that is no address (or IPv6 in an IPv4-only file) gives the error
// result's values, as --json does; one that no range holds gives empty values after
// ORVANE_IP. all_found tells whether every address was found. False with errno set when the
// input cannot be read or the output written.
bool Orvane_batch_answer_file(const OrvaneDatabase *database, const OrvaneBatch &batch, int fd,
                              bool *all_found);

// The same for addresses given one by one.
bool Orvane_batch_answer_list(const OrvaneDatabase *database, const OrvaneBatch &batch,
                              const std::vector<const char *> &addresses, bool *all_found);

#endif
