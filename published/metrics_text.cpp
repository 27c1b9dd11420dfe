#include "published/metrics_text.h"

#include <cstdint>

#include "published/json_text.h"

void Orvane_metrics_append_label_value(std::string *out, std::string_view text) {
    const auto *p = reinterpret_cast<const uint8_t *>(text.data());
    size_t n = text.size();
    out->push_back('"');
    for (size_t i = 0; i < n;) {
        uint8_t c = p[i];
        if (c == '\\' || c == '"') {
            out->push_back('\\');
            out->push_back(char(c));
            ++i;
        } else if (c == '\n') {
            out->append("\\n");
            ++i;
        } else if (c < 0x80) {
            out->push_back(char(c));
            ++i;
        } else if (size_t length = Orvane_utf8_sequence(p + i, n - i); length != 0) {
            out->append(text.data() + i, length);
            i += length;
        } else {
            out->append("\xEF\xBF\xBD");
            ++i;
        }
    }
    out->push_back('"');
}
