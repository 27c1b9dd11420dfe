// ORVANE_CONTINENT_CODE's text from the table the build writes from CLDR: texts that are no
// two capital letters, codes of no territory, and the territories CLDR places by hand-picked
// regions (Antarctica, North America's three regions, deprecated codes).
#include "published/continent_code.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ContinentCode, OfEachKindOfText) {
    struct Case {
        const char *country;
        size_t length;
        const char *continent;
    } cases[] = {
        // clang-format off
        {"DE", 2, "EU"}, {"NG", 2, "AF"}, {"JP", 2, "AS"}, {"NZ", 2, "OC"}, {"BR", 2, "SA"},
        {"US", 2, "NA"},  // Northern America
        {"MX", 2, "NA"},  // Central America
        {"CU", 2, "NA"},  // the Caribbean
        {"AQ", 2, "AN"},  // placed in Outlying Oceania by CLDR
        {"TR", 2, "AS"},  // Western Asia
        {"RU", 2, "EU"},  {"EG", 2, "AF"},
        {"YU", 2, "EU"},  // deprecated, still placed
        {"AN", 2, "NA"},  // the Netherlands Antilles, not the continent's code
        {"EU", 2, "-"},   {"AP", 2, "-"},  {"A1", 2, "-"}, {"A2", 2, "-"}, {"O1", 2, "-"},
        {"ZZ", 2, "-"},   {"QO", 2, "-"},  // a region, not a territory
        {"-", 1, "-"},    {"", 0, "-"},    {"de", 2, "-"}, {"DEU", 3, "-"}, {"D", 1, "-"},
        {"@A", 2, "-"},   {"A[", 2, "-"},  {"\xff\xff", 2, "-"},
        {"INVALID IP ADDRESS", 18, "-"},
        // clang-format on
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(Orvane_continent_code(c.country, c.length), c.continent)
            << std::string(c.country, c.length);
    }
}

TEST(ContinentCode, EveryEntryIsOneOfTheSeven) {
    int filled = 0;
    for (const char *code : orvane_continents) {
        if (code[0] == '\0') continue;
        ++filled;
        EXPECT_NE(std::strstr("AF AN AS EU NA OC SA", code), nullptr) << code;
        EXPECT_EQ(std::strlen(code), 2u);
    }
    EXPECT_EQ(filled, orvane_continent_territories);
    EXPECT_GE(filled, 249);  // ISO 3166-1 assigns 249 codes
}

}  // namespace
