// The 26 request variables as the module publishes them: names in publishing order and
// each value as text, the numbers written with "%f".
#ifndef ORVANE_PUBLISHED_PUBLISHED_VARIABLES_H
#define ORVANE_PUBLISHED_PUBLISHED_VARIABLES_H

#include "engine/orvane.h"

constexpr int ORVANE_PUBLISHED_COUNT = 26;

// "ORVANE_IP", "ORVANE_COUNTRY_SHORT", ... "ORVANE_AS".
extern const char *const orvane_published_names[ORVANE_PUBLISHED_COUNT];

// A bit set over orvane_published_names: bit i stands for variable i.
constexpr uint32_t ORVANE_ALL_VARIABLES = (uint32_t(1) << ORVANE_PUBLISHED_COUNT) - 1;

// The index in orvane_published_names of name, compared without regard to case as the
// request's tables compare names; -1 for any other name, and for null.
int Orvane_published_index(const char *name);

// The fields (FieldMask) that the variables of a bit set need; "ORVANE_IP" needs none.
inline FieldMask Orvane_variable_fields(uint32_t variables) {
    return FieldMask(variables >> 1);
}

// Large enough for "%f" of any float (39 digits, a sign, a point and six decimals).
constexpr int ORVANE_NUMBER_BUFFER = 64;

// The value of variable index: the looked-up text for "ORVANE_IP", otherwise the result's
// field; a number is formatted into buffer. The pointer lives as long as result and buffer.
const char *Orvane_published_value(const OrvaneResult *result, const char *address, int index,
                                   char (&buffer)[ORVANE_NUMBER_BUFFER]);

// A number as "%f" writes it.
const char *Orvane_format_number(float value, char (&buffer)[ORVANE_NUMBER_BUFFER]);

#endif
