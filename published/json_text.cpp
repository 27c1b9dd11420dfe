/*
 * Tests bytes for well-formed UTF-8 and writes JSON string literals, with Orvane_append_utf8
 * copying the valid multi-byte sequences and handing the remaining bytes to a lambda that escapes
 * them where needed.
 */
#include "published/json_text.h"

#include <cstdint>

size_t Orvane_utf8_sequence(const uint8_t *p, size_t left) {
    uint8_t c = p[0];
    size_t length;
    uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    // C0 and C1 are left out because they could start only overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // After E0 a lower second byte would be overlong; after ED a higher one would be a
        // surrogate.
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // left is tested first, so p[1] is read only when it is there.
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

namespace {

void append_escape(std::string *out, uint8_t byte) {
    static const char hex[] = "0123456789abcdef";
    out->append("\\u00");
    out->push_back(hex[byte >> 4]);
    out->push_back(hex[byte & 0xF]);
}

}  // namespace

void Orvane_json_append_string(std::string *out, std::string_view text) {
    out->push_back('"');
    Orvane_append_utf8(out, text, [](std::string *to, uint8_t c) {
        if (c == '"' || c == '\\') {
            to->push_back('\\');
            to->push_back(char(c));
        } else if (c < 0x20 || c >= 0x80) {
            append_escape(to, c);
        } else {
            to->push_back(char(c));
        }
    });
    out->push_back('"');
}
