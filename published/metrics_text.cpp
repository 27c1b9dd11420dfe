/*
 * Writes a text as a quoted Prometheus label value: Orvane_append_utf8 copies valid multi-byte
 * sequences, and the lambda handles the other bytes.
 */
#include "published/metrics_text.h"

#include <cstdint>

#include "published/json_text.h"

void Orvane_metrics_append_label_value(std::string *out, std::string_view text) {
    out->push_back('"');
    Orvane_append_utf8(out, text, [](std::string *to, uint8_t c) {
        if (c == '\\' || c == '"') {
            to->push_back('\\');
            to->push_back(char(c));
        } else if (c == '\n') {
            to->append("\\n");
        } else if (c < 0x80) {
            // Control characters other than line feed pass unescaped.
            to->push_back(char(c));
        } else {
            to->append("\xEF\xBF\xBD");  // U+FFFD
        }
    });
    out->push_back('"');
}
