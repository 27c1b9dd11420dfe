#include "published/published_variables.h"

#include <strings.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "orvane/fields.h"

#define ORVANE_PUBLISHED_NAME(name, Enum, kind, published, ...) published,
// clang-format off
const char *const orvane_published_names[ORVANE_VARIABLE_COUNT] = {
    "ORVANE_IP",
    ORVANE_PUBLISHED_FIELDS(ORVANE_PUBLISHED_NAME)
    "ORVANE_NETWORK",
    "ORVANE_CONTINENT_CODE",
};
// clang-format on
#undef ORVANE_PUBLISHED_NAME

namespace {

// A published name is ORVANE_ and the field's name in capitals.
constexpr bool spelled_from(const char *published, const char *name) {
    for (const char *prefix = "ORVANE_"; *prefix != '\0'; ++prefix, ++published) {
        if (*published != *prefix) return false;
    }
    for (; *name != '\0'; ++name, ++published) {
        char upper = *name >= 'a' && *name <= 'z' ? char(*name - 'a' + 'A') : *name;
        if (*published != upper) return false;
    }
    return *published == '\0';
}
#define ORVANE_CHECK_NAME(name, Enum, kind, published, ...) \
    static_assert(spelled_from(published, #name), published ": ORVANE_ and " #name);
ORVANE_PUBLISHED_FIELDS(ORVANE_CHECK_NAME)
#undef ORVANE_CHECK_NAME

}  // namespace

int Orvane_published_index(const char *name) {
    // Every name opens with "ORVANE_"; the rest tells them apart.
    constexpr size_t prefix = sizeof "ORVANE_" - 1;
    if (name == nullptr || strncasecmp(name, "ORVANE_", prefix) != 0) return -1;
    for (int i = 0; i < ORVANE_VARIABLE_COUNT; ++i) {
        if (strcasecmp(name + prefix, orvane_published_names[i] + prefix) == 0) return i;
    }
    return -1;
}

// "%f" of a float widened to double is the float's exact binary value rounded to six
// decimals, halves to even (the C library rounds the exact value in the default rounding
// mode). A float is m * 2^e with m below 2^24; for |value| below 2^31 (every latitude,
// longitude and elevation) m * 10^6 fits 64 bits, so the six-decimal figure is an integer
// division by 2^-e with its remainder deciding the rounding. Anything else goes to snprintf.
const char *Orvane_format_number(float value, char (&buffer)[ORVANE_NUMBER_BUFFER]) {
    if (!std::isfinite(value) || std::fabs(value) >= 2147483648.0f) {
        std::snprintf(buffer, sizeof buffer, "%f", double(value));
        return buffer;
    }
    // The float's own fields (no libm calls): |value| = mantissa / 2^shift.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint32_t biased = bits >> 23 & 0xFF;
    uint64_t mantissa = bits & 0x7FFFFF;
    int shift = 149;  // a subnormal number: no hidden bit
    if (biased != 0) {
        mantissa |= 0x800000;
        shift = 150 - int(biased);
    }
    uint64_t scaled = mantissa * 1000000u;  // below 2^55
    uint64_t micros;
    if (shift <= 0) {
        micros = scaled << -shift;  // an integer value below 2^31: below 2^51 micros
    } else if (shift >= 64) {
        micros = 0;  // below 2^-40: far under half a millionth
    } else {
        micros = scaled >> shift;
        uint64_t remainder = scaled & ((uint64_t(1) << shift) - 1);
        uint64_t half = uint64_t(1) << (shift - 1);
        if (remainder > half || (remainder == half && (micros & 1) != 0)) ++micros;
    }
    char digits[24];
    int n = 0;
    uint64_t whole = micros / 1000000u, part = micros % 1000000u;
    for (int i = 0; i < 6; ++i, part /= 10) digits[n++] = char('0' + part % 10);
    digits[n++] = '.';
    do {
        digits[n++] = char('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    int at = 0;
    if (std::signbit(value)) buffer[at++] = '-';  // also -0.000000, as "%f" writes it
    while (n > 0) buffer[at++] = digits[--n];
    buffer[at] = '\0';
    return buffer;
}

const char *Orvane_published_value(const OrvaneResult *result, const char *address, int index,
                                   char (&buffer)[ORVANE_NUMBER_BUFFER]) {
    if (index == 0) return address;
    const OrvaneFieldInfo &field = orvane_fields[index - 1];
    if (field.text != nullptr) return result->*field.text;
    return Orvane_format_number(result->*field.number, buffer);
}
