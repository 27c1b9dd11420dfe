// Segments: a version of a file is copied once, checked before anything is copied, verified,
// made read-only, and mapped by every later caller with the search trees its maker built; a
// name its maker did not finish is never mapped.
#include "orvane/shared_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/storage.h"
#include "tests/engine/test_support.h"

namespace {

// 512 ranges, so that both tables get search trees.
Bytes many_ranges(const std::string &value) {
    OrvaneWriterOptions options;
    options.db_type = 3;
    options.ipv6_table = true;
    std::vector<OrvaneWriterRange> ranges;
    char from[64], to[64];
    for (int i = 0; i < 256; ++i) {
        std::snprintf(from, sizeof from, "%d.0.0.0", i);
        std::snprintf(to, sizeof to, "%d.255.255.255", i);
        ranges.push_back(test_range4(from, to, value + std::to_string(i)));
        std::snprintf(from, sizeof from, "%x::", 0x2000 + i);
        std::snprintf(to, sizeof to, "%x:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0x2000 + i);
        ranges.push_back(test_range6(from, to, value + std::to_string(i)));
    }
    return build_database(options, ranges);
}

// A folder of its own per test.
std::string fresh_folder(const std::string &test) {
    std::string folder = scratch_path("segments-" + test);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

size_t entries_in(const std::string &folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

OrvaneFileIdentity identity_of(const std::string &path) {
    OrvaneFileIdentity id{};
    EXPECT_TRUE(Orvane_identity_of_path(path.c_str(), &id)) << path;
    return id;
}

bool make(const std::string &path, const std::string &name, OrvaneSharedReport *report) {
    OrvaneFileIdentity identity = identity_of(path);
    return Orvane_make_segment(path.c_str(), &identity, name.c_str(), report);
}

Database map(const std::string &name) {
    return Database(Orvane_map_segment(name.c_str(), geteuid()));
}

std::string city_of(const Database &db, const char *address = "10.0.0.1") {
    Result r = lookup(db, address);
    return r != nullptr ? r->city : "(null)";
}

// Every answer of the segment is the one the file opened in memory gives, through trees of
// both families that lie in the segment.
void expect_same_answers(const Database &segment, const std::string &path) {
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->access_mode, MemoryCache);
    const OrvaneImage *image = segment->image;
    for (int family : {4, 6}) {
        const OrvaneStartTree *tree = Orvane_start_tree(segment.get(), family);
        ASSERT_NE(tree, nullptr) << family;
        auto *keys = static_cast<const uint8_t *>(tree->keys);
        EXPECT_TRUE(keys >= image->segment &&
                    keys + tree->bytes <= image->segment + image->segment_length)
            << family;
        if (tree->root != nullptr) {
            auto *root = reinterpret_cast<const uint8_t *>(tree->root);
            EXPECT_TRUE(root >= image->segment && root + Orvane_start_tree_root_bytes(tree) <=
                                                      image->segment + image->segment_length)
                << family;
        }
    }
    Database loaded = open_in_mode(path, MemoryCache);
    for (const char *address : {"0.0.0.1", "10.1.2.3", "127.255.0.1", "255.255.255.255", "2000::1",
                                "2080:1::", "20ff:ffff::9", "3000::1", "::1"}) {
        EXPECT_EQ(describe(lookup(segment, address).get()), describe(lookup(loaded, address).get()))
            << address;
    }
}

TEST(SharedImage, MadeOnceReadOnlyAndMappedWithItsTrees) {
    std::string folder = fresh_folder("made");
    std::string path = write_scratch("made.bin", many_ranges("alpha"));
    std::string name = folder + "/0.1";
    OrvaneSharedReport report;
    ASSERT_TRUE(make(path, name, &report)) << report.detail;
    EXPECT_EQ(report.status, OrvaneSharedOk);
    EXPECT_GT(report.load_nanoseconds, 0u);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(entries_in(folder), 1u);

    Database first = map(name);
    Database second = map(name);
    expect_same_answers(first, path);
    expect_same_answers(second, path);
    OrvaneFileIdentity id{};
    ASSERT_TRUE(Orvane_identity_of_image(first.get(), &id));
    OrvaneFileIdentity file = identity_of(path);
    EXPECT_TRUE(Orvane_same_identity(&id, &file));
    EXPECT_EQ(first->image->load_nanoseconds, report.load_nanoseconds);

    // The copy is not the file: rewriting the file in place changes no answer.
    std::string before = city_of(first);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a database any more";
    EXPECT_EQ(city_of(first), before);

    // A name that exists is never written over.
    std::string other = write_scratch("other.bin", many_ranges("beta"));
    EXPECT_FALSE(make(other, name, &report));
    EXPECT_EQ(report.status, OrvaneSharedNoSegment);
    EXPECT_EQ(report.error_number, EEXIST);
    EXPECT_EQ(city_of(map(name)), before);
}

// An IPv6 table large enough for a root of its own (thousands of /40s in one /16): the root
// travels in the segment with the keys, and the mapped tree answers every range's first
// address and the one below it as the file does.
TEST(SharedImage, AnIpv6TreesRootTravelsWithIt) {
    OrvaneWriterOptions options;
    options.db_type = 26;
    std::vector<OrvaneWriterRange> ranges;
    std::vector<std::string> addresses;
    char from[64], to[64], below[64];
    for (unsigned i = 1; i <= 6000; ++i) {
        std::snprintf(from, sizeof from, "2a00:%x:%x00::", i >> 8, i & 0xFF);
        std::snprintf(to, sizeof to, "2a00:%x:%xff:ffff:ffff:ffff:ffff:ffff", i >> 8, i & 0xFF);
        std::snprintf(below, sizeof below, "2a00:%x:%xff:ffff:ffff:ffff:ffff:ffff", (i - 1) >> 8,
                      (i - 1) & 0xFF);
        ranges.push_back(test_range6(from, to, "v6_" + std::to_string(i)));
        addresses.insert(addresses.end(), {from, below});
    }
    std::string folder = fresh_folder("root6");
    std::string path = write_scratch("root6.bin", build_database(options, ranges));
    std::string name = folder + "/0.1";
    OrvaneSharedReport report;
    ASSERT_TRUE(make(path, name, &report)) << report.detail;
    Database segment = map(name);
    expect_same_answers(segment, path);
    const OrvaneStartTree *tree = Orvane_start_tree(segment.get(), 6);
    ASSERT_NE(tree->root, nullptr);
    Database file = open_in_mode(path, FileIo);
    for (const std::string &a : addresses) {
        ASSERT_EQ(describe(lookup(segment, a.c_str()).get()),
                  describe(lookup(file, a.c_str()).get()))
            << a;
    }
}

TEST(SharedImage, TheConfigurationsImageBecomesASegment) {
    std::string folder = fresh_folder("written");
    std::string path = write_scratch("written.bin", many_ranges("gamma"));
    Database loaded = open_in_mode(path, MemoryCache);
    std::string name = folder + "/0.1";
    ASSERT_TRUE(Orvane_write_segment(loaded.get(), name.c_str())) << std::strerror(errno);
    expect_same_answers(map(name), path);
    // Let go of, the database reads its file and answers on.
    std::string before = city_of(loaded);
    Orvane_drop_image(loaded.get());
    EXPECT_EQ(loaded->access_mode, FileIo);
    EXPECT_EQ(city_of(loaded), before);
    // A database without an image has nothing to write.
    EXPECT_FALSE(Orvane_write_segment(loaded.get(), (folder + "/0.2").c_str()));
    EXPECT_EQ(entries_in(folder), 1u);
}

// Identity seen, then the file changed before the copy: nothing is left, the caller tries
// again later.
TEST(SharedImage, AVersionNoLongerThereIsNotCopied) {
    std::string folder = fresh_folder("changed");
    std::string path = write_scratch("changed.bin", many_ranges("alpha"));
    OrvaneFileIdentity seen = identity_of(path);
    write_scratch("changed.bin", many_ranges("beta-longer"));
    OrvaneSharedReport report;
    EXPECT_FALSE(Orvane_make_segment(path.c_str(), &seen, (folder + "/0.1").c_str(), &report));
    EXPECT_EQ(report.status, OrvaneSharedChanged);
    EXPECT_EQ(entries_in(folder), 0u);
}

// What opening refuses is refused here before a byte is copied (no name is made at all), a
// file over 4 GiB included, with the reason in words; a file damaged further in is found by
// the verification, and leaves nothing either.
TEST(SharedImage, BadVersionsLeaveNothing) {
    struct Case {
        const char *name;
        std::function<std::string()> write;
        OrvaneSharedStatus status;
        const char *detail;
    };
    const Case cases[] = {
        {"foreign format code",
         [] {
             Bytes b = many_ranges("alpha");
             b[29] = 7;
             return write_scratch("bad.bin", b);
         },
         OrvaneSharedRefused, ""},
        {"cut inside the header",
         [] {
             Bytes b = many_ranges("alpha");
             b.resize(40);
             return write_scratch("bad.bin", b);
         },
         OrvaneSharedRefused, ""},
        {"tables past the end",
         [] {
             Bytes b = many_ranges("alpha");
             b.resize(b.size() / 2);
             return write_scratch("bad.bin", b);
         },
         OrvaneSharedRefused, "does not lie inside the file"},
        {"5 GiB, sparse",
         [] {
             std::string path = write_scratch("bad.bin", many_ranges("alpha"));
             EXPECT_EQ(truncate(path.c_str(), off_t(5) << 30), 0);
             return path;
         },
         OrvaneSharedRefused,
         "it is 5368709120 bytes, larger than the 4 GiB that the format's 32-bit offsets "
         "address"},
        {"a folder",
         [] {
             std::string path = scratch_path("bad-folder");
             std::filesystem::create_directories(path);
             return path;
         },
         OrvaneSharedRefused, "it is not a regular file"},
        {"texts cut",
         [] {
             Bytes b = many_ranges("alpha");
             b.resize(b.size() - 100);
             return write_scratch("bad.bin", b);
         },
         OrvaneSharedDamaged, "text"},
    };
    for (const Case &c : cases) {
        std::string folder = fresh_folder("bad");
        std::string path = c.write();
        OrvaneSharedReport report;
        EXPECT_FALSE(make(path, folder + "/0.1", &report)) << c.name;
        EXPECT_EQ(report.status, c.status) << c.name;
        EXPECT_NE(std::string(report.detail), "") << c.name;
        EXPECT_NE(std::string(report.detail).find(c.detail), std::string::npos)
            << c.name << ": " << report.detail;
        EXPECT_EQ(entries_in(folder), 0u) << c.name;
    }
}

// Only a file its maker finished is mapped: its owner's, nobody may write, as long as its head
// says, not a link.
TEST(SharedImage, NamesNotFinishedByTheMakerAreNotMapped) {
    struct Case {
        const char *name;
        std::function<std::string(const std::string &segment, const std::string &folder)> plant;
    };
    const Case cases[] = {
        {"writable by its owner",
         [](const std::string &segment, const std::string &folder) {
             std::string name = folder + "/planted";
             std::filesystem::copy_file(segment, name);
             chmod(name.c_str(), 0644);
             return name;
         }},
        {"writable by everyone",
         [](const std::string &segment, const std::string &folder) {
             std::string name = folder + "/planted";
             std::filesystem::copy_file(segment, name);
             chmod(name.c_str(), 0666);
             return name;
         }},
        {"a link to a finished one",
         [](const std::string &segment, const std::string &folder) {
             std::string name = folder + "/planted";
             std::filesystem::create_symlink(segment, name);
             return name;
         }},
        {"cut short",
         [](const std::string &segment, const std::string &folder) {
             std::string name = folder + "/planted";
             std::filesystem::copy_file(segment, name);
             chmod(name.c_str(), 0644);
             EXPECT_EQ(truncate(name.c_str(), off_t(std::filesystem::file_size(name) - 1)), 0);
             chmod(name.c_str(), 0444);
             return name;
         }},
        {"a database file, not a segment",
         [](const std::string &, const std::string &folder) {
             std::string name = write_scratch("plain.bin", many_ranges("alpha"));
             chmod(name.c_str(), 0444);
             (void)folder;
             return name;
         }},
    };
    for (const Case &c : cases) {
        std::string folder = fresh_folder("planted");
        std::string path = write_scratch("planted.bin", many_ranges("alpha"));
        std::string segment = folder + "/0.1";
        OrvaneSharedReport report;
        ASSERT_TRUE(make(path, segment, &report));
        std::string name = c.plant(segment, folder);
        errno = 0;
        EXPECT_EQ(map(name), nullptr) << c.name;
        EXPECT_NE(errno, 0) << c.name;
    }
    // Nor one of another user.
    std::string folder = fresh_folder("owner");
    std::string path = write_scratch("owner.bin", many_ranges("alpha"));
    OrvaneSharedReport report;
    ASSERT_TRUE(make(path, folder + "/0.1", &report));
    EXPECT_EQ(Orvane_map_segment((folder + "/0.1").c_str(), geteuid() + 1), nullptr);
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
        {OrvaneSharedRefused, 0, "it is 5368709120 bytes, larger than the 4 GiB",
         "is refused: it is 5368709120 bytes, larger than the 4 GiB"},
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
        Orvane_describe_shared_report(&report, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

}  // namespace
