// Shared images: a version of a file is copied once, published whole under its name, mapped
// by every later caller, and a version that cannot be used is refused once for all.
#include "engine/shared_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/engine/test_support.h"

namespace {

Bytes single_file(const std::string &value) {
    OrvaneWriterOptions options;
    options.db_type = 3;
    return build_database(options, {test_range4("0.0.0.0", "255.255.255.255", value)});
}

// A folder of its own per test, and the prefix of the names in it.
std::string fresh_prefix(const std::string &test) {
    std::string folder = scratch_path("segments-" + test);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder + "/srv.";
}

std::vector<std::string> names_in(const std::string &prefix) {
    std::vector<std::string> names;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::filesystem::path(prefix).parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

OrvaneFileIdentity identity_of(const std::string &path) {
    OrvaneFileIdentity id{};
    EXPECT_TRUE(Orvane_identity_of_path(path.c_str(), &id)) << path;
    return id;
}

Database open_shared(const std::string &path, const std::string &prefix, bool load,
                     OrvaneSharedReport *report) {
    return Database(
        Orvane_open_shared(path.c_str(), identity_of(path), prefix.c_str(), load, report));
}

std::string city_of(const Database &db) {
    Result r = lookup(db, "10.0.0.1");
    return r != nullptr ? r->city : "(null)";
}

TEST(SharedImage, MadeOnceThenMappedByEveryCaller) {
    std::string prefix = fresh_prefix("made");
    std::string path = write_scratch("made.bin", single_file("alpha"));
    OrvaneSharedReport report;

    EXPECT_EQ(open_shared(path, prefix, false, &report), nullptr);
    EXPECT_EQ(report.status, OrvaneSharedMissing);
    EXPECT_TRUE(names_in(prefix).empty());

    Database first = open_shared(path, prefix, true, &report);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(report.status, OrvaneSharedOk);
    EXPECT_TRUE(report.made);
    // Published under its name alone (no part file left), read-only for everyone.
    std::vector<std::string> names = names_in(prefix);
    ASSERT_EQ(names.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((std::filesystem::path(prefix).parent_path() / names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(uint64_t(st.st_size), identity_of(path).size + 1);

    // A later caller, even one that would load, maps the published copy.
    Database second = open_shared(path, prefix, true, &report);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(report.made);
    EXPECT_EQ(second->access_mode, MemoryCache);
    EXPECT_EQ(city_of(first), "alpha.city");
    EXPECT_EQ(city_of(second), "alpha.city");

    // The copy is not the file: rewriting the file in place changes neither answer.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a database any more";
    EXPECT_EQ(city_of(first), "alpha.city");
    EXPECT_EQ(city_of(second), "alpha.city");

    Orvane_remove_shared(prefix.c_str());
    EXPECT_TRUE(names_in(prefix).empty());
}

// Identity seen, then the file changed before the copy: nothing is published, the caller
// tries again later.
TEST(SharedImage, AVersionNoLongerThereIsNotCopied) {
    std::string prefix = fresh_prefix("changed");
    std::string path = write_scratch("changed.bin", single_file("alpha"));
    OrvaneFileIdentity seen = identity_of(path);
    write_scratch("changed.bin", single_file("beta-longer"));
    OrvaneSharedReport report;
    Database db(Orvane_open_shared(path.c_str(), seen, prefix.c_str(), true, &report));
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(report.status, OrvaneSharedChanged);
    EXPECT_TRUE(names_in(prefix).empty());
}

struct BadCase {
    const char *name;
    std::function<Bytes()> build;
    OrvaneSharedStatus status;
};

// Of all the callers meeting a bad version, the first reports it; the others are told that
// it is known bad and copy nothing. A good version is still taken afterwards.
TEST(SharedImage, ABadVersionIsRefusedOnceForAll) {
    const BadCase cases[] = {
        {"foreign format code",
         [] {
             Bytes b = single_file("alpha");
             b[29] = 7;
             return b;
         },
         OrvaneSharedRefused},
        {"cut inside the header",
         [] {
             Bytes b = single_file("alpha");
             b.resize(40);
             return b;
         },
         OrvaneSharedRefused},
        {"tables past the end",
         [] {
             Bytes b = single_file("alpha");
             b.resize(b.size() / 2);
             return b;
         },
         OrvaneSharedRefused},
    };
    for (const BadCase &c : cases) {
        std::string prefix = fresh_prefix("bad");
        std::string path = write_scratch("bad.bin", c.build());
        OrvaneSharedReport report;
        EXPECT_EQ(open_shared(path, prefix, true, &report), nullptr) << c.name;
        EXPECT_EQ(report.status, c.status) << c.name;
        EXPECT_TRUE(report.first_to_find) << c.name;
        char reason[512];
        Orvane_describe_shared_report(report, reason, sizeof reason);
        EXPECT_NE(std::string(reason), "") << c.name;

        EXPECT_EQ(open_shared(path, prefix, true, &report), nullptr) << c.name;
        EXPECT_EQ(report.status, OrvaneSharedKnownBad) << c.name;
        EXPECT_FALSE(report.first_to_find) << c.name;

        write_scratch("good.bin", single_file("beta"));
        std::filesystem::rename(scratch_path("good.bin"), path);
        Database db = open_shared(path, prefix, true, &report);
        ASSERT_NE(db, nullptr) << c.name;
        EXPECT_EQ(city_of(db), "beta.city") << c.name;
    }
}

// The module writes "the new version of PATH (VERSION) " and then the description: each
// reported status reads as the rest of that sentence, with its reason.
TEST(SharedImage, EachReportedStatusReadsAsAClause) {
    struct Case {
        OrvaneSharedStatus status;
        int error_number;
        const char *detail;
        const char *text;
    };
    const Case cases[] = {
        {OrvaneSharedCannotOpen, EACCES, "", "cannot be read: Permission denied"},
        {OrvaneSharedRefused, 0, "is 3 bytes, shorter than the 35 bytes of header read",
         "is refused: is 3 bytes, shorter than the 35 bytes of header read"},
        {OrvaneSharedDamaged, 0,
         "IPv4 row 1 at offset 99: its start is not above the start "
         "of the row before",
         "is damaged: IPv4 row 1 at offset 99: its start is not above the "
         "start of the row before"},
        {OrvaneSharedNoSegment, ENOSPC, "",
         "cannot be copied into shared memory: No space left on device"},
    };
    for (const Case &c : cases) {
        OrvaneSharedReport report{};
        report.status = c.status;
        report.error_number = c.error_number;
        std::snprintf(report.detail, sizeof report.detail, "%s", c.detail);
        char text[512];
        Orvane_describe_shared_report(report, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

// Only names that a process of ours made and nobody can write are mapped.
TEST(SharedImage, NamesNotOursAreNotMapped) {
    struct Planted {
        const char *name;
        std::function<void(const std::string &name, const std::string &source)> plant;
    };
    const Planted cases[] = {
        {"writable by its owner",
         [](const std::string &name, const std::string &source) {
             std::filesystem::copy_file(source, name);
             std::ofstream(name, std::ios::app) << '\0';
             chmod(name.c_str(), 0644);
         }},
        {"writable by everyone",
         [](const std::string &name, const std::string &source) {
             std::filesystem::copy_file(source, name);
             std::ofstream(name, std::ios::app) << '\0';
             chmod(name.c_str(), 0666);
         }},
        {"a link to a file",
         [](const std::string &name, const std::string &source) {
             std::string target = name + "-target";
             std::filesystem::copy_file(source, target);
             std::ofstream(target, std::ios::app) << '\0';
             chmod(target.c_str(), 0444);
             std::filesystem::create_symlink(target, name);
         }},
    };
    for (const Planted &c : cases) {
        std::string prefix = fresh_prefix("planted");
        std::string path = write_scratch("planted.bin", single_file("alpha"));
        // Make the real name once to learn it, then plant something else there.
        OrvaneSharedReport report;
        ASSERT_NE(open_shared(path, prefix, true, &report), nullptr);
        std::string name =
            (std::filesystem::path(prefix).parent_path() / names_in(prefix)[0]).string();
        std::filesystem::remove(name);
        c.plant(name, path);
        EXPECT_EQ(open_shared(path, prefix, false, &report), nullptr) << c.name;
        EXPECT_EQ(report.status, OrvaneSharedMissing) << c.name;
    }
}

// While another process holds the part file's lock, callers do not copy the file too.
TEST(SharedImage, OneCopierAtATime) {
    std::string prefix = fresh_prefix("busy");
    std::string path = write_scratch("busy.bin", single_file("alpha"));
    OrvaneSharedReport report;
    ASSERT_NE(open_shared(path, prefix, true, &report), nullptr);
    std::string name = (std::filesystem::path(prefix).parent_path() / names_in(prefix)[0]).string();
    std::filesystem::remove(name);

    int part = open((name + ".part").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(part, 0);
    ASSERT_EQ(flock(part, LOCK_EX), 0);
    EXPECT_EQ(open_shared(path, prefix, true, &report), nullptr);
    EXPECT_EQ(report.status, OrvaneSharedBusy);
    // A copier that died leaves its part file unlocked: the next caller makes it anew.
    close(part);
    Database db = open_shared(path, prefix, true, &report);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(report.made);
    EXPECT_EQ(city_of(db), "alpha.city");
}

TEST(SharedImage, OneReportPerFaultAndVersion) {
    std::string prefix = fresh_prefix("report");
    OrvaneFileIdentity a{1, 2, 3, 4, 5}, b{1, 2, 3, 4, 6};
    EXPECT_TRUE(Orvane_first_to_report(prefix.c_str(), a, "unreadable-2"));
    EXPECT_FALSE(Orvane_first_to_report(prefix.c_str(), a, "unreadable-2"));
    EXPECT_TRUE(Orvane_first_to_report(prefix.c_str(), a, "unreadable-13"));
    EXPECT_TRUE(Orvane_first_to_report(prefix.c_str(), b, "unreadable-2"));
    // Removing by prefix takes only the names that begin with it.
    std::string other = std::filesystem::path(prefix).parent_path() / "other";
    std::ofstream(other) << "x";
    Orvane_remove_shared(prefix.c_str());
    EXPECT_EQ(names_in(prefix), std::vector<std::string>{"other"});
}

}  // namespace
