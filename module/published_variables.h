// The 26 request variables as the module publishes them: names in publishing order and
// each value as text, the numbers written with "%f".
#ifndef ORVANE_MODULE_PUBLISHED_VARIABLES_H
#define ORVANE_MODULE_PUBLISHED_VARIABLES_H

#include "engine/orvane.h"

constexpr int ORVANE_PUBLISHED_COUNT = 26;

// "ORVANE_IP", "ORVANE_COUNTRY_SHORT", ... "ORVANE_AS".
extern const char *const orvane_published_names[ORVANE_PUBLISHED_COUNT];

// Large enough for "%f" of any float (39 digits, a sign, a point and six decimals).
constexpr int ORVANE_NUMBER_BUFFER = 64;

// The value of variable index: the looked-up text for "ORVANE_IP", otherwise the result's
// field; a number is formatted into buffer. The pointer lives as long as result and buffer.
const char *Orvane_published_value(const OrvaneResult *result, const char *address, int index,
                                   char (&buffer)[ORVANE_NUMBER_BUFFER]);

// A number as "%f" writes it.
const char *Orvane_format_number(float value, char (&buffer)[ORVANE_NUMBER_BUFFER]);

#endif
