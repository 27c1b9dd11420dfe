// Helpers shared by the engine tests: scratch files, handles that close themselves, the
// column layout written out by hand, and checks of whole result records.
#ifndef ORVANE_TESTS_ENGINE_TEST_SUPPORT_H
#define ORVANE_TESTS_ENGINE_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/orvane.h"
#include "orvane/orvane_writer.h"

using Bytes = std::vector<uint8_t>;

// A path in this test process's scratch folder, which is removed when the tests end.
std::string scratch_path(const std::string &name);
// Writes bytes to a scratch file and returns its path.
std::string write_scratch(const std::string &name, const Bytes &bytes);
// Writes a database with the writer into a scratch file; fails the test on a writer error.
std::string write_database(const std::string &name, const OrvaneWriterOptions &options,
                           const std::vector<OrvaneWriterRange> &ranges);
// The same, into memory, with the layout the writer chose.
Bytes build_database(const OrvaneWriterOptions &options,
                     const std::vector<OrvaneWriterRange> &ranges,
                     OrvaneWriterLayout *layout = nullptr);

// Runs call with standard output sent to a file and returns what it printed.
std::string capture_stdout(const std::function<void()> &call);

struct ResultDeleter {
    void operator()(OrvaneResult *r) const { Orvane_release_result(r); }
};
struct DatabaseDeleter {
    void operator()(OrvaneDatabase *d) const { Orvane_close_database(d); }
};
using Result = std::unique_ptr<OrvaneResult, ResultDeleter>;
using Database = std::unique_ptr<OrvaneDatabase, DatabaseDeleter>;

// Opens path and selects mode; null (and a test failure) when either is refused.
Database open_in_mode(const std::string &path, AccessMode mode);
Result lookup(const Database &db, const char *text, FieldMask mask = ORVANE_ALL_FIELDS);
// Opens path once in each access mode and hands the database to check.
void for_each_mode(const std::string &path,
                   const std::function<void(const Database &, AccessMode)> &check);

// The result fields in FieldMask bit order, written out here rather than taken from the
// engine, so that a field wired to the wrong member shows.
struct TestField {
    const char *name;             // as in OrvaneResult
    char *OrvaneResult::*text;    // null for the three numbers
    float OrvaneResult::*number;  // null for texts
};
constexpr int TEST_FIELD_COUNT = 28;
extern const TestField test_fields[TEST_FIELD_COUNT];

// The column a field (by result name) occupies in a database type, from the format's layout
// table; country_short and country_long share the country column. 0: the type lacks it.
int expected_column(unsigned type, const std::string &field);
int expected_highest_column(unsigned type);

// Ranges whose every field gets its own value derived from value, so that a column read in
// the wrong place shows. The writer fills gaps with rows of "-".
OrvaneWriterRange test_range4(const char *from, const char *to, const std::string &value);
OrvaneWriterRange test_range6(const char *from, const char *to, const std::string &value);
std::string expected_text(int field, const std::string &value);
float expected_number(int field, const std::string &value);

// "" when r is what a lookup should give, else the first difference. expected: null for no
// result; ORVANE_INVALID_ADDRESS or ORVANE_IPV6_MISSING for an error result; otherwise the
// value of the row (test_range4/6), "-" for a gap row. Fields outside mask or the type must
// hold the unavailable text or 0. Plain strings, no gtest macros: threads call it.
std::string check_answer(const OrvaneResult *r, unsigned type, const char *expected,
                         FieldMask mask = ORVANE_ALL_FIELDS);
// Every field of r on one line ("null" for none), to compare two answers.
std::string describe(const OrvaneResult *r);

// "" when Orvane_lookup_view gives what Orvane_lookup gives for the same text and mask:
// 0 exactly when the lookup is null, -1 with one message in every text, and otherwise each
// text the same bytes (the owned copy ends right after them) and each number the same bits.
// Also checks where the view's texts live: a fixed text, or inside the image (MemoryCache) or
// the view's own storage (FileIo). Plain strings: threads call it.
std::string compare_view(const OrvaneDatabase *db, const char *text, FieldMask mask);

// Little-endian stores into a file image, for damaging files on purpose.
void put32(Bytes &file, uint64_t offset, uint32_t value);
uint32_t get32(const Bytes &file, uint64_t offset);

#endif
