#include "fuzz/result_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/format.h"

void Orvane_fuzz_require(bool condition, const char *message, const char *text) {
    if (condition) return;
    std::fprintf(stderr, "orvane fuzz check failed: %s (address text \"%s\")\n", message,
                 text != nullptr ? text : "");
    std::abort();
}

void Orvane_fuzz_require_same(const OrvaneResult *a, const OrvaneResult *b, const char *text) {
    Orvane_fuzz_require((a == nullptr) == (b == nullptr), "one result null, the other not", text);
    if (a == nullptr) return;
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text != nullptr) {
            Orvane_fuzz_require(std::strcmp(a->*field.text, b->*field.text) == 0, field.name, text);
        } else {
            float x = a->*field.number, y = b->*field.number;
            Orvane_fuzz_require(std::memcmp(&x, &y, sizeof x) == 0, field.name, text);
        }
    }
}

void Orvane_fuzz_require_error(const OrvaneResult *result, const char *message, const char *text) {
    Orvane_fuzz_require(result != nullptr, "no error result", text);
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text != nullptr) {
            Orvane_fuzz_require(std::strcmp(result->*field.text, message) == 0, field.name, text);
        } else {
            Orvane_fuzz_require(result->*field.number == 0.0f, field.name, text);
        }
    }
}

void Orvane_fuzz_touch_texts(const OrvaneResult *result) {
    if (result == nullptr) return;
    for (const OrvaneFieldInfo &field : orvane_fields) {
        if (field.text == nullptr) continue;
        const char *t = result->*field.text;
        Orvane_fuzz_require(t != nullptr, field.name, "(text missing)");
        Orvane_fuzz_require(std::strlen(t) <= 255, field.name, "(text over 255 bytes)");
    }
}
