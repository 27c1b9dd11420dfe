// Address parsing inside the engine: the common dotted quad, read where a lookup begins so
// that an IPv4 lookup skips the general parse.
#ifndef ORVANE_ENGINE_ADDRESS_H
#define ORVANE_ENGINE_ADDRESS_H

#include <cstdint>

#include "orvane/orvane.h"

// The common dotted quad, read without inet_pton: four decimal parts of 0 to 255, no leading
// zeros, nothing else. Every text it accepts inet_pton accepts with the same value; any other
// text (false) is left to inet_pton, which decides.
inline bool Orvane_plain_dotted_quad(const char *text, uint32_t *number) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    uint32_t value = 0;
#pragma GCC unroll 4
    for (int part = 0; part < 4; ++part) {
        unsigned n = unsigned(p[0]) - '0';
        if (n > 9) return false;
        unsigned d = unsigned(p[1]) - '0';
        if (d > 9) {
            p += 1;
        } else {
            if (n == 0) return false;  // a leading zero
            n = n * 10 + d;
            d = unsigned(p[2]) - '0';
            if (d > 9) {
                p += 2;
            } else {
                n = n * 10 + d;
                if (n > 255) return false;
                p += 3;
            }
        }
        value = value << 8 | n;
        // A fourth digit, or anything but the separator, is left to inet_pton.
        if (*p++ != (part == 3 ? '\0' : '.')) return false;
    }
    *number = value;
    return true;
}

// Orvane_parse_address for a text that Orvane_plain_dotted_quad refused.
OrvaneAddress Orvane_parse_address_not_plain_quad(const char *text);

#endif
