// Country names from Debian's iso-codes file and from files of the wrong shape: a damaged
// or foreign file loads nothing and says so, and the built-in codes answer in every case.
#include "builder/country_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// mkstemp replaces the six X in place, so path must be a writable array; it then holds the real
// name, which the caller removes. The explicit size lets an empty text give an empty file.
std::string write_temp(const std::string &text) {
    char path[] = "/tmp/orvane-country-names-XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

TEST(CountryNames, ReadsTheIsoCodesFile) {
    OrvaneCountryNames names;
    std::string error;
    ASSERT_TRUE(Orvane_country_names_load(&names, ORVANE_ISO_3166_PATH, &error)) << error;
    EXPECT_GE(names.by_code.size(), 249u);
    EXPECT_EQ(*Orvane_country_name(names, "DE"), "Germany");
    // Names are compared as UTF-8 bytes: C3 85 is U+00C5. A hex escape in a literal runs on while
    // hex digits follow, and the l after \x85 ends it.
    EXPECT_EQ(*Orvane_country_name(names, "AX"), "\xC3\x85land Islands");
    EXPECT_EQ(*Orvane_country_name(names, "XK"), "Kosovo");
    EXPECT_EQ(Orvane_country_name(names, "QQ"), nullptr);
}

TEST(CountryNames, EscapesAreDecoded) {
    // Raw literals keep the backslashes, so the escapes reach the file undecoded. The surrogate
    // pair stands for 0x10000 + (0x3D << 10) + 0x200 = U+1F600, one character of four bytes.
    std::string path = write_temp(R"({"3166-1": [{"alpha_2": "CI", "name": "C\u00f4te d'Ivoire"},)"
                                  R"( {"alpha_2": "QM", "name": "\ud83d\ude00 \"quoted\""}]})");
    OrvaneCountryNames names;
    std::string error;
    ASSERT_TRUE(Orvane_country_names_load(&names, path.c_str(), &error)) << error;
    EXPECT_EQ(*Orvane_country_name(names, "CI"), "C\xC3\xB4te d'Ivoire");
    EXPECT_EQ(*Orvane_country_name(names, "QM"), "\xF0\x9F\x98\x80 \"quoted\"");
    std::remove(path.c_str());
}

TEST(CountryNames, FilesOfTheWrongShapeLoadNothing) {
    // The fifth text does have its list, but neither entry gives a code and a name as texts, so it
    // counts as having no names too.
    const char *const kCases[] = {
        "",
        R"({"3166-1": [{"alpha_2": "DE", "name": "Germany"})",    // cut short
        R"({"3166-1": {"alpha_2": "DE", "name": "Germany"}})",    // no list
        R"({"3166-2": [{"alpha_2": "DE", "name": "Germany"}]})",  // another table
        R"({"3166-1": [{"alpha_2": 7, "name": "Germany"}, "DE"]})",
        R"([{"alpha_2": "DE", "name": "Germany"}])",
    };
    for (const char *text : kCases) {
        std::string path = write_temp(text);
        OrvaneCountryNames names;
        std::string error;
        EXPECT_FALSE(Orvane_country_names_load(&names, path.c_str(), &error)) << text;
        EXPECT_EQ(error, "no country names in " + path) << text;
        EXPECT_EQ(*Orvane_country_name(names, "EU"), "European Union");
        std::remove(path.c_str());
    }
    // A path that cannot be read gets a message of its own, unlike a file that is read but holds
    // no names.
    OrvaneCountryNames names;
    std::string error;
    EXPECT_FALSE(Orvane_country_names_load(&names, "/nonexistent/iso_3166-1.json", &error));
    EXPECT_NE(error.find("cannot read the country names"), std::string::npos);
}

}  // namespace
