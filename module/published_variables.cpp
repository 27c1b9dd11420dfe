/*
 * Turns a request variable's name into its index, and an index into its value as text. The order
 * of the names array sets the numbering: index 0 is the address the caller passes in, and later
 * ones sit one above their entry in orvane_fields.
 */
#include "module/published_variables.h"

#include <strings.h>

#include <cstddef>
#include <cstdio>

#include "engine/format.h"

const char *const orvane_published_names[ORVANE_PUBLISHED_COUNT] = {
    "ORVANE_IP",
    "ORVANE_COUNTRY_SHORT",
    "ORVANE_COUNTRY_LONG",
    "ORVANE_REGION",
    "ORVANE_CITY",
    "ORVANE_ISP",
    "ORVANE_LATITUDE",
    "ORVANE_LONGITUDE",
    "ORVANE_DOMAIN",
    "ORVANE_ZIPCODE",
    "ORVANE_TIMEZONE",
    "ORVANE_NETSPEED",
    "ORVANE_IDDCODE",
    "ORVANE_AREACODE",
    "ORVANE_WEATHERSTATIONCODE",
    "ORVANE_WEATHERSTATIONNAME",
    "ORVANE_MCC",
    "ORVANE_MNC",
    "ORVANE_MOBILEBRAND",
    "ORVANE_ELEVATION",
    "ORVANE_USAGETYPE",
    "ORVANE_ADDRESSTYPE",
    "ORVANE_CATEGORY",
    "ORVANE_DISTRICT",
    "ORVANE_ASN",
    "ORVANE_AS",
};

// Variables after "ORVANE_IP" follow the field order, country_short to as.
static_assert(ORVANE_PUBLISHED_COUNT - 1 == OrvaneFieldAs + 1);

// Case is ignored but the whole name must match: "orvane_as" gives 25, not ORVANE_ASN's 24.
int Orvane_published_index(const char *name) {
    // Every name opens with "ORVANE_"; the rest tells them apart.
    constexpr size_t prefix = sizeof "ORVANE_" - 1;
    // Checked before the loop, because name + prefix would point past the end of a shorter name.
    if (name == nullptr || strncasecmp(name, "ORVANE_", prefix) != 0) return -1;
    for (int i = 0; i < ORVANE_PUBLISHED_COUNT; ++i) {
        if (strcasecmp(name + prefix, orvane_published_names[i] + prefix) == 0) return i;
    }
    return -1;
}

const char *Orvane_format_number(float value, char (&buffer)[ORVANE_NUMBER_BUFFER]) {
    std::snprintf(buffer, sizeof buffer, "%f", double(value));
    return buffer;
}

const char *Orvane_published_value(const OrvaneResult *result, const char *address, int index,
                                   char (&buffer)[ORVANE_NUMBER_BUFFER]) {
    if (index == 0) return address;
    // The caller must keep index within 1 to 25: 25 takes entry 24, OrvaneFieldAs.
    const OrvaneFieldInfo &field = orvane_fields[index - 1];
    // A null text member marks a numeric field; text leaves buffer untouched.
    if (field.text != nullptr) return result->*field.text;
    return Orvane_format_number(result->*field.number, buffer);
}
