// The request variables as the module publishes them: names in publishing order and each
// value as text, the numbers written with "%f".
#ifndef ORVANE_PUBLISHED_PUBLISHED_VARIABLES_H
#define ORVANE_PUBLISHED_PUBLISHED_VARIABLES_H

#include "orvane/fields.h"
#include "orvane/orvane.h"

// "ORVANE_IP", then one variable for each field of ORVANE_PUBLISHED_FIELDS, in field order.
#define ORVANE_COUNT_FIELD(...) +1
constexpr int ORVANE_PUBLISHED_COUNT = 1 ORVANE_PUBLISHED_FIELDS(ORVANE_COUNT_FIELD);
#undef ORVANE_COUNT_FIELD

// Besides those, the variables published only when OrvaneVariables names them: the range the
// address was found in (network_text.h), at index ORVANE_NETWORK_VARIABLE, and the continent
// of its country (continent_code.h), at ORVANE_CONTINENT_VARIABLE.
constexpr int ORVANE_NETWORK_VARIABLE = ORVANE_PUBLISHED_COUNT;
constexpr int ORVANE_CONTINENT_VARIABLE = ORVANE_PUBLISHED_COUNT + 1;
constexpr int ORVANE_VARIABLE_COUNT = ORVANE_PUBLISHED_COUNT + 2;

// "ORVANE_IP", "ORVANE_COUNTRY_SHORT", ... "ORVANE_AS" (the published names of the field
// table, orvane/fields.h), then "ORVANE_NETWORK" and "ORVANE_CONTINENT_CODE".
extern const char *const orvane_published_names[ORVANE_VARIABLE_COUNT];

// A bit set over orvane_published_names: bit i stands for variable i. The default: the 26.
constexpr uint32_t ORVANE_ALL_VARIABLES = (uint32_t(1) << ORVANE_PUBLISHED_COUNT) - 1;
constexpr uint32_t ORVANE_NETWORK_BIT = uint32_t(1) << ORVANE_NETWORK_VARIABLE;
constexpr uint32_t ORVANE_CONTINENT_BIT = uint32_t(1) << ORVANE_CONTINENT_VARIABLE;

// The index in orvane_published_names of name, compared without regard to case as the
// request's tables compare names; -1 for any other name, and for null.
int Orvane_published_index(const char *name);

// A FieldMask bit that the engine reads as asking for nothing: in a request's lookup it asks
// for the range (ORVANE_NETWORK).
constexpr FieldMask ORVANE_NETWORK_FIELD = FieldMask(1) << 31;
// Another such bit: it asks for the continent (ORVANE_CONTINENT_CODE), which is worked out
// from the country code, so the lookup reads country_short for it too.
constexpr FieldMask ORVANE_CONTINENT_FIELD = FieldMask(1) << 30;
static_assert(OrvaneFieldCount <= 30, "the range's and the continent's bits are no field's");

// The fields (FieldMask) that the variables of a bit set need; "ORVANE_IP" needs none.
inline FieldMask Orvane_variable_fields(uint32_t variables) {
    return FieldMask((variables & ORVANE_ALL_VARIABLES) >> 1) |
           ((variables & ORVANE_NETWORK_BIT) != 0 ? ORVANE_NETWORK_FIELD : 0) |
           ((variables & ORVANE_CONTINENT_BIT) != 0 ? ORVANE_CONTINENT_FIELD : 0);
}

// Large enough for "%f" of any float (39 digits, a sign, a point and six decimals).
constexpr int ORVANE_NUMBER_BUFFER = 64;

// The value of variable index (below ORVANE_PUBLISHED_COUNT): the looked-up text for
// "ORVANE_IP", otherwise the result's field; a number is formatted into buffer. The pointer
// lives as long as result and buffer.
const char *Orvane_published_value(const OrvaneResult *result, const char *address, int index,
                                   char (&buffer)[ORVANE_NUMBER_BUFFER]);

// A number as "%f" writes it.
const char *Orvane_format_number(float value, char (&buffer)[ORVANE_NUMBER_BUFFER]);

#endif
