/*
 * Generates small databases whose content follows from one short value per range, opens them, and
 * checks what lookups return. The same rules serve both directions: fill_values writes what
 * expected_text and expected_number compute, and check_answer later computes it again to compare.
 * A field's index ties the parts together, being at once its place in test_fields, in a range's
 * texts and its bit in a field mask. Checkers return an empty string on success and otherwise a
 * description of the first mismatch. Files live in one scratch folder per process, made on first
 * use and removed after the last test.
 */
#include "tests/engine/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// The static sits inside a function so that it is built on first use, whatever the order in which
// other globals are initialised. An empty string means that no test has asked for a scratch file
// yet.
std::string &scratch_dir() {
    static std::string dir;
    return dir;
}

// Removes the scratch folder once every test of the process has run.
struct ScratchCleanup : ::testing::Environment {
    void TearDown() override {
        if (!scratch_dir().empty()) std::filesystem::remove_all(scratch_dir());
    }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it, so nothing here may free it; the variable exists only to make the call
// happen.
[[maybe_unused]] const auto *cleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

// The layout table of the file format: each type's fields from column 2 on, and the type's
// highest column as the format states it (checked against the list's length below).
struct TypeFields {
    // One more than the number of words in fields, because the list starts at column 2. It is
    // typed separately so that a word lost or doubled in a list shows up as a disagreement.
    int highest;
    const char *fields;
};
// Adjacent string literals join without a separator, so whatever follows T22 has to begin with a
// space; otherwise "elevation" and the next word would become one field.
#define T22                                                                                \
    "country region city latitude longitude zipcode timezone isp domain netspeed iddcode " \
    "areacode weatherstationcode weatherstationname mcc mnc mobilebrand elevation"
// Indexed by database type, 0 to 26, so the position of an entry is its meaning: inserting or
// moving one shifts the types after it. The order of words within an entry gives the column
// numbers.
const TypeFields type_fields[] = {
    {1, ""},  // type 0 holds nothing
    {2, "country"},
    {3, "country isp"},
    {4, "country region city"},
    {5, "country region city isp"},
    {6, "country region city latitude longitude"},
    {7, "country region city latitude longitude isp"},
    {6, "country region city isp domain"},
    {8, "country region city latitude longitude isp domain"},
    {7, "country region city latitude longitude zipcode"},
    {9, "country region city latitude longitude zipcode isp domain"},
    {8, "country region city latitude longitude zipcode timezone"},
    {10, "country region city latitude longitude zipcode timezone isp domain"},
    {8, "country region city latitude longitude timezone netspeed"},
    {11, "country region city latitude longitude zipcode timezone isp domain netspeed"},
    {10, "country region city latitude longitude zipcode timezone iddcode areacode"},
    {13,
     "country region city latitude longitude zipcode timezone isp domain netspeed iddcode "
     "areacode"},
    {10,
     "country region city latitude longitude timezone netspeed weatherstationcode "
     "weatherstationname"},
    {15,
     "country region city latitude longitude zipcode timezone isp domain netspeed iddcode "
     "areacode weatherstationcode weatherstationname"},
    {11, "country region city latitude longitude isp domain mcc mnc mobilebrand"},
    {18,
     "country region city latitude longitude zipcode timezone isp domain netspeed iddcode "
     "areacode weatherstationcode weatherstationname mcc mnc mobilebrand"},
    {11, "country region city latitude longitude zipcode timezone iddcode areacode elevation"},
    {19, T22},
    {12, "country region city latitude longitude isp domain mcc mnc mobilebrand usagetype"},
    {20, T22 " usagetype"},
    {22, T22 " usagetype addresstype category"},
    {28, T22 " usagetype addresstype category district asn as supplement_1 supplement_2 "
             "supplement_3"},
};
#undef T22

// Type 0 and types past the table both give an empty list, so callers need no range check of their
// own.
std::vector<std::string> fields_of(unsigned type) {
    std::vector<std::string> out;
    if (type >= std::size(type_fields)) return out;
    std::istringstream words(type_fields[type].fields);
    for (std::string w; words >> w;) out.push_back(w);
    return out;
}

bool is_gap(const std::string &value) {
    return value == "-";
}

// A null pointer prints without quotes, which keeps it apart from a real text that happens to read
// (null).
std::string quoted(const char *s) {
    if (s == nullptr) return "(null)";
    // Appended in place: GCC 12 at -O2 and above warns (-Wrestrict) about a false overlap in
    // "literal" + std::string, which -Werror turns into a failed build.
    std::string out(1, '"');
    out.append(s).push_back('"');
    return out;
}

bool parse4(const char *text, uint32_t *out) {
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

// The bytes stay in network order, most significant first, unlike the IPv4 address, which is
// turned into a host integer.
bool parse6(const char *text, std::array<uint8_t, 16> *out) {
    return inet_pton(AF_INET6, text, out->data()) == 1;
}

// Fills a range's values from value; see expected_text and expected_number.
void fill_values(OrvaneWriterRange *r, const std::string &value) {
    // The loop gives each field its text, elevation included, so the elevation line has to come
    // after it: that field must hold a number in text form. For the value "alpha0", six characters
    // long, it becomes "6.5", with latitude 6.25 and longitude -6.75.
    for (int f = 0; f < TEST_FIELD_COUNT; ++f) r->texts[f] = expected_text(f, value);
    r->texts[OrvaneFieldElevation] = std::to_string(value.size()) + ".5";
    r->latitude = expected_number(OrvaneFieldLatitude, value);
    r->longitude = expected_number(OrvaneFieldLongitude, value);
}

}  // namespace

// Only builds the path; the file itself is not created. The same name gives the same path
// throughout the process, so writing a name twice replaces the earlier content.
std::string scratch_path(const std::string &name) {
    std::string &dir = scratch_dir();
    if (dir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/orvane-tests.XXXXXX";
        // mkdtemp replaces the six X characters inside pattern itself, which is why the string is
        // stored only afterwards. The unique name keeps test processes that run side by side out
        // of each other's files.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
    }
    return dir + "/" + name;
}

std::string write_scratch(const std::string &name, const Bytes &bytes) {
    std::string path = scratch_path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
    return path;
}

// A writer error fails the running test but does not stop it; the caller then gets whatever bytes
// hold at that point.
Bytes build_database(const OrvaneWriterOptions &options,
                     const std::vector<OrvaneWriterRange> &ranges, OrvaneWriterLayout *layout) {
    Bytes bytes;
    std::string error;
    EXPECT_TRUE(Orvane_write_database(options, ranges, &bytes, &error, layout)) << error;
    return bytes;
}

std::string write_database(const std::string &name, const OrvaneWriterOptions &options,
                           const std::vector<OrvaneWriterRange> &ranges) {
    return write_scratch(name, build_database(options, ranges));
}

std::string capture_stdout(const std::function<void()> &call) {
    std::string path = scratch_path("stdout.txt");
    // Output already buffered must reach the real stdout before the switch, or it would land in
    // the captured file.
    std::fflush(stdout);
    // Redirection works on descriptor 1 rather than on the stdio stream, so direct writes to the
    // descriptor are captured as well as printf.
    int saved = dup(1);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || file < 0) std::abort();
    dup2(file, 1);
    close(file);
    call();
    // Flushed while descriptor 1 still points at the file; after the switch back, text left in the
    // buffer would go to the real stdout and be missing from the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns null, with the test already marked as failed, when the file does not open. If only the
// mode change fails, the test fails too but the open database is still returned.
Database open_in_mode(const std::string &path, AccessMode mode) {
    Database db(Orvane_open_database(path.c_str()));
    EXPECT_NE(db, nullptr) << path;
    if (db != nullptr) {
        EXPECT_EQ(Orvane_select_access_mode(db.get(), mode), 0) << path;
    }
    return db;
}

Result lookup(const Database &db, const char *text, FieldMask mask) {
    return Result(Orvane_lookup(db.get(), text, mask));
}

// Each mode gets a freshly opened database, so nothing the check does in one mode carries over to
// the other.
void for_each_mode(const std::string &path,
                   const std::function<void(const Database &, AccessMode)> &check) {
    for (AccessMode mode : {FileIo, MemoryCache}) {
        Database db = open_in_mode(path, mode);
        if (db == nullptr) continue;  // open_in_mode has failed the test
        check(db, mode);
    }
}

// The order must match the OrvaneField constants, since these are used as indexes here and as bit
// positions in masks: city is entry 3, hence mask 0x8. In each entry exactly one of the two member
// pointers is set, and a null text pointer marks a number.
const TestField test_fields[TEST_FIELD_COUNT] = {
    {"country_short", &OrvaneResult::country_short, nullptr},
    {"country_long", &OrvaneResult::country_long, nullptr},
    {"region", &OrvaneResult::region, nullptr},
    {"city", &OrvaneResult::city, nullptr},
    {"isp", &OrvaneResult::isp, nullptr},
    {"latitude", nullptr, &OrvaneResult::latitude},
    {"longitude", nullptr, &OrvaneResult::longitude},
    {"domain", &OrvaneResult::domain, nullptr},
    {"zipcode", &OrvaneResult::zipcode, nullptr},
    {"timezone", &OrvaneResult::timezone, nullptr},
    {"netspeed", &OrvaneResult::netspeed, nullptr},
    {"iddcode", &OrvaneResult::iddcode, nullptr},
    {"areacode", &OrvaneResult::areacode, nullptr},
    {"weatherstationcode", &OrvaneResult::weatherstationcode, nullptr},
    {"weatherstationname", &OrvaneResult::weatherstationname, nullptr},
    {"mcc", &OrvaneResult::mcc, nullptr},
    {"mnc", &OrvaneResult::mnc, nullptr},
    {"mobilebrand", &OrvaneResult::mobilebrand, nullptr},
    {"elevation", nullptr, &OrvaneResult::elevation},
    {"usagetype", &OrvaneResult::usagetype, nullptr},
    {"addresstype", &OrvaneResult::addresstype, nullptr},
    {"category", &OrvaneResult::category, nullptr},
    {"district", &OrvaneResult::district, nullptr},
    {"asn", &OrvaneResult::asn, nullptr},
    {"as", &OrvaneResult::as, nullptr},
    {"supplement_1", &OrvaneResult::supplement_1, nullptr},
    {"supplement_2", &OrvaneResult::supplement_2, nullptr},
    {"supplement_3", &OrvaneResult::supplement_3, nullptr},
};

// Both country fields are read through the one "country" column. A result of 0 means that the type
// lacks the field: isp is column 3 in type 2, column 5 in type 4 and 0 in type 3.
int expected_column(unsigned type, const std::string &field) {
    std::string column = field == "country_short" || field == "country_long" ? "country" : field;
    std::vector<std::string> fields = fields_of(type);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == column) return int(i) + 2;
    }
    return 0;
}

int expected_highest_column(unsigned type) {
    if (type >= std::size(type_fields)) return 1;
    // The hand-written list and the stated highest column must agree.
    EXPECT_EQ(int(fields_of(type).size()) + 1, type_fields[type].highest) << "type " << type;
    return type_fields[type].highest;
}

// An address that does not parse fails the test and leaves its bound at zero, from the
// initialisation above the parse.
OrvaneWriterRange test_range4(const char *from, const char *to, const std::string &value) {
    OrvaneWriterRange r{};
    r.family = 4;
    EXPECT_TRUE(parse4(from, &r.ipv4_from) && parse4(to, &r.ipv4_to)) << from << " " << to;
    fill_values(&r, value);
    return r;
}

OrvaneWriterRange test_range6(const char *from, const char *to, const std::string &value) {
    OrvaneWriterRange r{};
    r.family = 6;
    EXPECT_TRUE(parse6(from, &r.ipv6_from) && parse6(to, &r.ipv6_to)) << from << " " << to;
    fill_values(&r, value);
    return r;
}

// Adding the field name makes texts differ between fields, so a value read from the wrong column
// is noticed: "alpha0" gives "al" for country_short, "alpha0" for country_long and "alpha0.city"
// for city. The value "-" stays "-" everywhere.
std::string expected_text(int field, const std::string &value) {
    if (is_gap(value)) return "-";
    if (field == OrvaneFieldCountryShort) return value.substr(0, 2);
    if (field == OrvaneFieldCountryLong) return value;
    return value + "." + test_fields[field].name;
}

// Each number has its own fraction or sign, so swapped fields cannot pass as equal. Quarters and
// halves are exact in binary, which lets check_answer compare with != instead of a tolerance.
float expected_number(int field, const std::string &value) {
    if (is_gap(value)) return 0;
    float size = float(value.size());
    if (field == OrvaneFieldLatitude) return size + 0.25f;
    if (field == OrvaneFieldLongitude) return -size - 0.75f;
    return size + 0.5f;  // elevation, written as the text "<size>.5"
}

// Here expected is null for no answer, one of the two error messages, or the value the range was
// built from. An empty result means that the answer matches.
std::string check_answer(const OrvaneResult *r, unsigned type, const char *expected,
                         FieldMask mask) {
    if (expected == nullptr) return r == nullptr ? "" : "want null, got " + describe(r);
    if (r == nullptr) return std::string("want ") + expected + ", got null";
    // With an error message, each text field must carry that message and each number must be 0,
    // whatever the mask and the type.
    bool error = std::strcmp(expected, ORVANE_INVALID_ADDRESS) == 0 ||
                 std::strcmp(expected, ORVANE_IPV6_MISSING) == 0;
    for (int f = 0; f < TEST_FIELD_COUNT; ++f) {
        const TestField &field = test_fields[f];
        // A field counts as present only if the mask asks for it and the type has a column for it.
        // Otherwise its text must be ORVANE_UNAVAILABLE and its number 0.
        bool present = (mask >> f & 1) != 0 && expected_column(type, field.name) != 0;
        if (field.text != nullptr) {
            const char *got = r->*field.text;
            std::string want = error     ? expected
                               : present ? expected_text(f, expected)
                                         : ORVANE_UNAVAILABLE;
            if (got == nullptr || want != got) {
                return std::string(field.name) + ": want \"" + want + "\", got " + quoted(got);
            }
        } else {
            float want = !error && present ? expected_number(f, expected) : 0.0f;
            if (r->*field.number != want) {
                return std::string(field.name) + ": want " + std::to_string(want) + ", got " +
                       std::to_string(r->*field.number);
            }
        }
    }
    return "";
}

// Fields come in a fixed order, so two answers can be compared by comparing their descriptions.
// Numbers are printed with six decimals, so smaller differences do not show.
std::string describe(const OrvaneResult *r) {
    if (r == nullptr) return "null";
    std::string out;
    for (const TestField &field : test_fields) {
        out += field.name;
        out += '=';
        out += field.text != nullptr ? quoted(r->*field.text) : std::to_string(r->*field.number);
        out += ' ';
    }
    return out;
}

namespace {

// Pairs a text in the view, which has a pointer and a length, with the zero-terminated copy in the
// result. The three numbers are not listed, as compare_view checks them separately.
struct ViewField {
    const char *name;
    OrvaneText OrvaneView::*text;
    char *OrvaneResult::*owned;
};
#define ORVANE_VIEW_FIELD(name) \
    { #name, &OrvaneView::name, &OrvaneResult::name }
const ViewField view_fields[] = {
    ORVANE_VIEW_FIELD(country_short),
    ORVANE_VIEW_FIELD(country_long),
    ORVANE_VIEW_FIELD(region),
    ORVANE_VIEW_FIELD(city),
    ORVANE_VIEW_FIELD(isp),
    ORVANE_VIEW_FIELD(domain),
    ORVANE_VIEW_FIELD(zipcode),
    ORVANE_VIEW_FIELD(timezone),
    ORVANE_VIEW_FIELD(netspeed),
    ORVANE_VIEW_FIELD(iddcode),
    ORVANE_VIEW_FIELD(areacode),
    ORVANE_VIEW_FIELD(weatherstationcode),
    ORVANE_VIEW_FIELD(weatherstationname),
    ORVANE_VIEW_FIELD(mcc),
    ORVANE_VIEW_FIELD(mnc),
    ORVANE_VIEW_FIELD(mobilebrand),
    ORVANE_VIEW_FIELD(usagetype),
    ORVANE_VIEW_FIELD(addresstype),
    ORVANE_VIEW_FIELD(category),
    ORVANE_VIEW_FIELD(district),
    ORVANE_VIEW_FIELD(asn),
    ORVANE_VIEW_FIELD(as),
    ORVANE_VIEW_FIELD(supplement_1),
    ORVANE_VIEW_FIELD(supplement_2),
    ORVANE_VIEW_FIELD(supplement_3),
};
#undef ORVANE_VIEW_FIELD

// Stricter than ==, since 0.0 and -0.0 differ here, while a NaN equals another NaN with the same
// bits.
bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool is_fixed_text(OrvaneText t) {
    for (const char *fixed : {ORVANE_UNAVAILABLE, ORVANE_INVALID_ADDRESS, ORVANE_IPV6_MISSING}) {
        // The length is compared first, so memcmp never reads past the end of a view text, which
        // need not be zero-terminated.
        if (t.length == std::strlen(fixed) && std::memcmp(t.data, fixed, t.length) == 0)
            return true;
    }
    return t.length == 0;  // the empty text may point anywhere
}

bool lies_inside(OrvaneText t, const void *base, size_t size) {
    auto *begin = static_cast<const char *>(base);
    // The length test comes before the subtraction, so size - t.length cannot wrap around. With a
    // size of 100 and a length of 10, the last accepted start is offset 90.
    return t.data >= begin && t.length <= size && t.data - begin <= std::ptrdiff_t(size - t.length);
}

}  // namespace

// Runs the same lookup through both interfaces and requires equal answers. It also checks where
// the view's texts point, which a comparison of content alone would not reveal.
std::string compare_view(const OrvaneDatabase *db, const char *text, FieldMask mask) {
    auto view = std::make_unique<OrvaneView>();
    int found = Orvane_lookup_view(db, text, mask, view.get());
    Result r(Orvane_lookup(db, text, mask));
    std::string where = std::string(text) + " mask " + std::to_string(mask) + ": ";
    // The view must return 0 exactly when the lookup returns null; 1 and -1 both come with a
    // result, and -1 marks an error message.
    if ((found == 0) != (r == nullptr)) {
        return where + "view gives " + std::to_string(found) + ", lookup " + describe(r.get());
    }
    if (found != 0 && found != 1 && found != -1)
        return where + "view gives " + std::to_string(found);
    if (r == nullptr) return "";
    for (const ViewField &f : view_fields) {
        OrvaneText t = view.get()->*f.text;
        const char *owned = r.get()->*f.owned;
        if (t.data == nullptr) return where + f.name + " has no data";
        // The terminator check catches an owned text that begins with the view's text but runs on
        // longer.
        if (std::memcmp(owned, t.data, t.length) != 0 || owned[t.length] != '\0') {
            return where + f.name + ": view \"" + std::string(t.data, t.length) + "\", lookup " +
                   quoted(owned);
        }
        // Compares pointers, not words: on an error the view's texts must all refer to the same
        // message.
        if (found == -1 && t.data != view->country_short.data) {
            return where + f.name + " holds another message than country_short";
        }
        // In MemoryCache mode the texts must point straight into the loaded image; in the other
        // mode they must lie in the view's own storage. Fixed messages and empty texts are exempt,
        // as they belong to neither.
        bool placed =
            is_fixed_text(t) || (db->access_mode == MemoryCache
                                     ? lies_inside(t, db->memory_image, size_t(db->file_size))
                                     : lies_inside(t, view->storage, sizeof view->storage));
        if (!placed) return where + f.name + " points outside the image and the view";
    }
    if (!same_bits(view->latitude, r->latitude) || !same_bits(view->longitude, r->longitude) ||
        !same_bits(view->elevation, r->elevation)) {
        return where + "numbers differ: view " + std::to_string(view->latitude) + " " +
               std::to_string(view->longitude) + " " + std::to_string(view->elevation) +
               ", lookup " + describe(r.get());
    }
    return "";
}

// Writes the lowest byte first, so 1000000 (0x000F4240) is stored as 40 42 0F 00. The offset
// counts from 0. A failed ASSERT returns from this function, leaving the file unchanged.
void put32(Bytes &file, uint64_t offset, uint32_t value) {
    ASSERT_LE(offset + 4, file.size());
    for (int i = 0; i < 4; ++i) file[offset + i] = uint8_t(value >> (8 * i));
}

// ASSERT_LE can only be used in functions returning void, so the bound is reported with EXPECT_LE
// and then tested again to return 0 before anything is read.
uint32_t get32(const Bytes &file, uint64_t offset) {
    EXPECT_LE(offset + 4, file.size());
    if (offset + 4 > file.size()) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(file[offset + i]) << (8 * i);
    return v;
}
