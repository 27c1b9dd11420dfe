// Storage per database: the one-time choice of access mode, images shared between databases
// on the same file, and databases on different (or replaced) files kept apart.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "tests/engine/sample_database.h"

namespace {

// A one-range type 3 file whose every answer is value.
std::string write_single(const std::string &name, const std::string &value) {
    OrvaneWriterOptions options;
    options.db_type = 3;
    return write_database(name, options, {test_range4("0.0.0.0", "255.255.255.255", value)});
}

std::string city_of(const Database &db, const char *address = "10.0.0.1") {
    Result r = lookup(db, address);
    return r != nullptr ? r->city : "(null)";
}

TEST(AccessMode, NullDatabaseIsRefused) {
    EXPECT_EQ(Orvane_select_access_mode(nullptr, FileIo), -1);
    EXPECT_EQ(Orvane_select_access_mode(nullptr, MemoryCache), -1);
    // The refusal used nothing up: a real database still loads its image.
    Database db(Orvane_open_database(write_single("a.bin", "alpha").c_str()));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Orvane_select_access_mode(db.get(), MemoryCache), 0);
    EXPECT_EQ(db->access_mode, MemoryCache);
}

struct ModeCase {
    int first;  // the first selection
    int first_result;
    AccessMode mode;  // what holds afterwards
};

// Whatever the first call chose or failed at, a second call is refused and changes nothing.
TEST(AccessMode, OnlyTheFirstCallCounts) {
    const ModeCase cases[] = {
        {FileIo, 0, FileIo},
        {MemoryCache, 0, MemoryCache},
        {2, -1, FileIo},
        {-1, -1, FileIo},
    };
    std::string path = write_single("a.bin", "alpha");
    for (const ModeCase &c : cases) {
        Database db(Orvane_open_database(path.c_str()));
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(Orvane_select_access_mode(db.get(), c.first), c.first_result) << c.first;
        const uint8_t *image = db->memory_image;
        EXPECT_EQ(image != nullptr, c.mode == MemoryCache) << c.first;
        for (int second : {0, 1, 5}) {
            EXPECT_EQ(Orvane_select_access_mode(db.get(), second), -1) << c.first << "," << second;
            EXPECT_EQ(db->access_mode, c.mode) << c.first << "," << second;
            EXPECT_EQ(db->memory_image, image) << c.first << "," << second;
        }
        EXPECT_EQ(city_of(db), "alpha.city") << c.first;
    }
}

TEST(AccessMode, DatabasesOnDifferentFilesAnswerFromTheirOwn) {
    std::string a = write_single("a.bin", "alpha");
    std::string b = write_single("b.bin", "beta");
    for (AccessMode second_mode : {FileIo, MemoryCache}) {
        Database first = open_in_mode(a, MemoryCache);
        Database second = open_in_mode(b, second_mode);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first->memory_image, second->memory_image);
        EXPECT_EQ(city_of(first), "alpha.city");
        EXPECT_EQ(city_of(second), "beta.city") << second_mode;
    }
}

TEST(AccessMode, DatabasesOnOneFileShareOneImage) {
    std::string path = write_single("a.bin", "alpha");
    Database first = open_in_mode(path, MemoryCache);
    Database second = open_in_mode(path, MemoryCache);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first->memory_image, nullptr);
    EXPECT_EQ(first->memory_image, second->memory_image);
    first.reset();  // the image stays while a database uses it
    EXPECT_EQ(city_of(second), "alpha.city");
    EXPECT_EQ(second->access_mode, MemoryCache);
}

// The kernel gives a huge page only to an aligned 2 MiB of a mapping: a large image starts on
// that boundary and ends on one, so that none of it is left in small pages, and it still
// answers at its first and last rows.
TEST(AccessMode, ALargeImageLiesInWholeHugePages) {
    OrvaneWriterOptions options;
    options.db_type = 26;
    std::vector<OrvaneWriterRange> ranges;
    for (unsigned i = 0; i < 6000; i++) {
        char from[20], to[20], value[16];
        std::snprintf(from, sizeof from, "10.%u.%u.0", i >> 8, i & 255);
        std::snprintf(to, sizeof to, "10.%u.%u.255", i >> 8, i & 255);
        std::snprintf(value, sizeof value, "row%u", i);
        ranges.push_back(test_range4(from, to, value));
    }
    std::string path = write_database("large.bin", options, ranges);
    Database db = open_in_mode(path, MemoryCache);
    ASSERT_NE(db, nullptr);
    ASSERT_NE(db->memory_image, nullptr);
    ASSERT_GE(db->file_size, uint64_t(1) << 20);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(db->memory_image) % (uintptr_t(2) << 20), 0u);
    EXPECT_EQ(city_of(db, "10.0.0.9"), "row0.city");
    EXPECT_EQ(city_of(db, "10.23.111.200"), "row5999.city");
}

// After a file is replaced (renamed over), a database opened on the path reads the new
// file, while the one opened earlier keeps answering from the old one.
TEST(AccessMode, ReplacedFileGetsItsOwnDatabase) {
    std::string path = scratch_path("replaced.bin");
    OrvaneWriterOptions options;
    options.db_type = 3;
    for (AccessMode mode : {FileIo, MemoryCache}) {
        std::string error;
        ASSERT_TRUE(Orvane_write_database_file(
            path.c_str(), options, {test_range4("0.0.0.0", "255.255.255.255", "old")}, &error))
            << error;
        Database before = open_in_mode(path, mode);
        ASSERT_TRUE(Orvane_write_database_file(
            path.c_str(), options, {test_range4("0.0.0.0", "255.255.255.255", "new")}, &error))
            << error;
        Database after = open_in_mode(path, mode);
        ASSERT_NE(before, nullptr);
        ASSERT_NE(after, nullptr);
        if (mode == MemoryCache) {
            EXPECT_NE(before->memory_image, after->memory_image);
        }
        EXPECT_EQ(city_of(before), "old.city") << mode;
        EXPECT_EQ(city_of(after), "new.city") << mode;
    }
}

// A file that changed size after it was opened and checked is not loaded; the database stays
// in FileIo and keeps answering from the bytes it checked.
TEST(AccessMode, FailedLoadKeepsFileIo) {
    std::string path = write_single("grows.bin", "alpha");
    Database db(Orvane_open_database(path.c_str()));
    ASSERT_NE(db, nullptr);
    std::ofstream(path, std::ios::binary | std::ios::app) << "appended";
    errno = 0;
    EXPECT_EQ(Orvane_select_access_mode(db.get(), MemoryCache), -1);
    EXPECT_EQ(errno, ESTALE);  // the reason a caller can log
    EXPECT_EQ(db->access_mode, FileIo);
    EXPECT_EQ(db->memory_image, nullptr);
    EXPECT_EQ(city_of(db), "alpha.city");
    EXPECT_EQ(Orvane_select_access_mode(db.get(), MemoryCache), -1);
}

// Loading one database's image must not let another file's header pass the check.
TEST(AccessMode, LoadedImageDoesNotOpenARefusedFile) {
    Database loaded = open_in_mode(write_single("a.bin", "alpha"), MemoryCache);
    ASSERT_NE(loaded, nullptr);
    OrvaneWriterOptions options;
    options.db_type = 3;
    options.format_code = 7;
    std::string refused =
        write_database("refused.bin", options, {test_range4("0.0.0.0", "255.255.255.255", "beta")});
    OrvaneDatabase *db = nullptr;
    capture_stdout([&] { db = Orvane_open_database(refused.c_str()); });
    EXPECT_EQ(db, nullptr);
    Orvane_close_database(db);
}

}  // namespace
