// Label values of the metrics text: the three escapes, and any bytes made valid UTF-8.
#include "published/metrics_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MetricsText, LabelValuesOfAnyBytes) {
    const struct {
        std::string text, value;
    } cases[] = {
        {"/var/lib/orvane/geo.bin", "\"/var/lib/orvane/geo.bin\""},
        {"a \"b\" c", "\"a \\\"b\\\" c\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nfeed", "\"line\\nfeed\""},
        {"tab\tand\rreturn", "\"tab\tand\rreturn\""},  // the format escapes no other control
        {"Z\xc3\xbcrich \xe2\x82\xac", "\"Z\xc3\xbcrich \xe2\x82\xac\""},
        {"latin-1 \xfc", "\"latin-1 \xef\xbf\xbd\""},
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
        {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) {
        std::string out;
        Orvane_metrics_append_label_value(&out, c.text);
        EXPECT_EQ(out, c.value) << c.text;
    }
}

}  // namespace
