// JSON string literals for arbitrary bytes. Database texts are bytes with no declared
// character set, so the output must be valid JSON whatever they hold: valid UTF-8 passes
// through; each byte that is not part of a valid UTF-8 sequence becomes \u00XX of its
// value (read as Latin-1, which keeps every byte visible); control characters become
// \u00XX; quote and backslash are escaped.
#ifndef ORVANE_PUBLISHED_JSON_TEXT_H
#define ORVANE_PUBLISHED_JSON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence at p, of the left bytes there (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when the byte at p starts none.
size_t Orvane_utf8_sequence(const uint8_t *p, size_t left);

// Appends text to out: each well-formed UTF-8 sequence of two or more bytes as it is, and
// every other byte (ASCII, or a byte that starts no such sequence) through single(out, byte).
template <typename Single>
void Orvane_append_utf8(std::string *out, std::string_view text, Single single) {
    const auto *p = reinterpret_cast<const uint8_t *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        size_t length = p[i] < 0x80 ? 0 : Orvane_utf8_sequence(p + i, n - i);
        if (length != 0) {
            out->append(text.data() + i, length);
            i += length;
        } else {
            single(out, p[i++]);
        }
    }
}

// Appends text as a quoted JSON string.
void Orvane_json_append_string(std::string *out, std::string_view text);

#endif
