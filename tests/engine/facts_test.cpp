// What an open database tells about itself: its file's identity as loaded, the sharing of
// its image, and which fields its type holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "engine/format.h"
#include "orvane/orvane_facts.h"
#include "tests/engine/sample_database.h"

namespace {

std::string write_single(const std::string &name) {
    OrvaneWriterOptions options;
    options.db_type = 3;
    return write_database(name, options, {test_range4("0.0.0.0", "255.255.255.255", "alpha")});
}

TEST(Facts, ImageIdentityAndSharing) {
    std::string path = write_single("facts.bin");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    int64_t before = int64_t(std::time(nullptr));

    Database first = open_in_mode(path, MemoryCache);
    Database second = open_in_mode(path, MemoryCache);
    Database reading = open_in_mode(path, FileIo);
    OrvaneDatabaseFacts facts;
    Orvane_database_facts(first.get(), &facts);
    EXPECT_EQ(facts.file_size, uint64_t(st.st_size));
    EXPECT_EQ(facts.modified.seconds, int64_t(st.st_mtim.tv_sec));
    EXPECT_EQ(facts.modified.nanoseconds, int32_t(st.st_mtim.tv_nsec));
    EXPECT_GE(facts.loaded.seconds, before);
    EXPECT_EQ(facts.image_users, 2u);  // the FileIo database holds no share
    EXPECT_EQ(facts.access_mode, MemoryCache);
    ASSERT_NE(facts.image, nullptr);
    const void *shared = facts.image;

    // Rewritten in place after the load: the facts stay those of what lookups read.
    struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    Orvane_database_facts(second.get(), &facts);
    EXPECT_EQ(facts.modified.seconds, int64_t(st.st_mtim.tv_sec));
    EXPECT_EQ(facts.image, shared);  // one image, so one key for both

    // Reading the file: its current identity, and nothing about an image.
    Orvane_database_facts(reading.get(), &facts);
    EXPECT_EQ(facts.modified.seconds, int64_t(st.st_mtim.tv_sec) + 100);
    EXPECT_EQ(facts.loaded.seconds, 0);
    EXPECT_EQ(facts.load_nanoseconds, 0u);
    EXPECT_EQ(facts.image_users, 0u);
    EXPECT_EQ(facts.access_mode, FileIo);
    EXPECT_EQ(facts.image, nullptr);

    first.reset();
    Orvane_database_facts(second.get(), &facts);
    EXPECT_EQ(facts.image_users, 1u);
}

TEST(Facts, TypeHoldsField) {
    struct Case {
        unsigned type;
        int field;
        bool held;
    };
    const Case cases[] = {
        {1, OrvaneFieldCountryShort, true},    {1, OrvaneFieldAsn, false},
        {25, OrvaneFieldAsn, false},           {26, OrvaneFieldAsn, true},
        {0, OrvaneFieldCountryShort, false},   {27, OrvaneFieldCountryShort, false},
        {200, OrvaneFieldCountryShort, false}, {26, -1, false},
        {26, OrvaneFieldCount, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Orvane_type_holds(c.type, c.field), c.held) << c.type << " " << c.field;
    }
}

}  // namespace
