// The file behind a database: what is not a regular file is refused without waiting, every
// refusal says why, files past 4 GiB are refused, and databases on one file share one
// descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "tests/engine/sample_database.h"

namespace {

// Outcome of one open. db owns the handle, so the database is closed when the struct goes out of
// scope.
struct Opened {
    Database db;
    // Meaningful on success too, when status is OrvaneOpenOk and message is OrvaneMessageNone.
    OrvaneOpenFailure failure;
    std::string printed;
};

// Opens the file while standard output is captured, so a test can check the returned handle, the
// failure details and the printed line together. The raw pointer is set inside the lambda and
// handed to its owner straight afterwards; a refusal leaves db null.
Opened open_explained(const std::string &path) {
    Opened out;
    OrvaneDatabase *db = nullptr;
    out.printed =
        capture_stdout([&] { db = Orvane_open_database_explained(path.c_str(), &out.failure); });
    out.db.reset(db);
    return out;
}

// The whole printed line for OrvaneMessageOpenFailed, newline included. It repeats the path as
// given to the open call, whereas format refusals print ORVANE_INCORRECT_FORMAT without a path.
std::string open_failed(const std::string &path) {
    return "Orvane library error in opening database " + path + ".\n";
}

// A FIFO would block an open for reading until a writer comes; a socket cannot be opened.
TEST(OpenFile, WhatIsNotARegularFileIsRefusedByItsKind) {
    std::string fifo = scratch_path("pipe.bin");
    // mkfifo, and likewise bind and mkdir below, fails if the name already exists, so the scratch
    // paths must be unused.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string socket_path = scratch_path("sock.bin");
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. A longer scratch path would be cut here, the socket would
    // appear under another name, and the case looking for socket_path would fail.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    std::string folder = scratch_path("folder.bin");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    const struct {
        std::string path;
        const char *reason;
    } cases[] = {
        {fifo, "is a FIFO (named pipe), not a regular file"},
        {socket_path, "is a socket, not a regular file"},
        {folder, "is a directory"},
        {"/dev/null", "is a character device, not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Opened o = open_explained(c.path);
        EXPECT_EQ(o.db, nullptr);
        EXPECT_EQ(o.failure.status, OrvaneOpenNotRegular);
        EXPECT_EQ(o.failure.message, OrvaneMessageOpenFailed);
        EXPECT_STREQ(o.failure.reason, c.reason);
        // The printed line names only the path; the kind of file is told in failure.reason alone.
        EXPECT_EQ(o.printed, open_failed(c.path));
    }
    close(sock);
}

TEST(OpenFile, EveryRefusalSaysWhy) {
    OrvaneWriterLayout layout;
    Bytes good = build_database(sample_options(3, {false, true}), sample_ranges(false), &layout);
    // Cut inside the header, 20 bytes where 35 are read.
    Bytes short_file(good.begin(), good.begin() + 20);
    Bytes format = good;
    format[29] = 2;
    Bytes outside = good;
    // A one-based position equal to the file size is the last byte, so just one byte of the table
    // could lie inside.
    put32(outside, 9, uint32_t(good.size()));
    const struct {
        std::string path;
        OrvaneOpenStatus status;
        OrvaneOpenMessage message;
        std::string reason;
    } cases[] = {
        {scratch_path("absent.bin"), OrvaneOpenCannotOpen, OrvaneMessageOpenFailed,
         "No such file or directory"},
        {write_scratch("short.bin", short_file), OrvaneOpenShortHeader,
         OrvaneMessageIncorrectFormat, "is 20 bytes, shorter than the 35 bytes of header read"},
        {write_scratch("format.bin", format), OrvaneOpenBadFormatCode, OrvaneMessageIncorrectFormat,
         "its header's format code 2 (with byte 2 at 26) is not "
         "accepted"},
        {write_scratch("outside.bin", outside), OrvaneOpenIpv4TableOutside,
         OrvaneMessageIncorrectFormat,
         "its IPv4 table (" + std::to_string(layout.ipv4_count) +
             " rows of 16 bytes from "
             "position " +
             std::to_string(good.size()) + ") does not lie inside the file (" +
             std::to_string(good.size()) + " bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Opened o = open_explained(c.path);
        EXPECT_EQ(o.db, nullptr);
        EXPECT_EQ(o.failure.status, c.status);
        EXPECT_EQ(o.failure.message, c.message);
        EXPECT_EQ(o.failure.reason, c.reason);
        EXPECT_EQ(o.printed, c.message == OrvaneMessageOpenFailed ? open_failed(c.path)
                                                                  : ORVANE_INCORRECT_FORMAT);
    }
    // The table has no column for system_error, so the absent file is opened once more to check
    // it.
    Opened absent = open_explained(scratch_path("absent.bin"));
    EXPECT_EQ(absent.failure.system_error, ENOENT);
    // The control case: the same bytes without a change open and print nothing, so the refusals
    // above come from the changes.
    Opened fine = open_explained(write_scratch("good.bin", good));
    EXPECT_NE(fine.db, nullptr);
    EXPECT_EQ(fine.failure.status, OrvaneOpenOk);
    EXPECT_EQ(fine.failure.message, OrvaneMessageNone);
    EXPECT_EQ(fine.printed, "");
}

// Sparse files: a valid database followed by zeros up to the size.
TEST(OpenFile, FilesPastFourGibAreRefused) {
    Bytes small = build_database(sample_options(3, {false, true}), sample_ranges(false));
    // The two sides of the limit: at 2^32 bytes the last offset is 2^32 - 1, which still fits in
    // 32 bits; one byte more does not.
    for (uint64_t size : {uint64_t(1) << 32, (uint64_t(1) << 32) + 1}) {
        SCOPED_TRACE(size);
        std::string path = write_scratch("huge.bin", small);
        // Growing a file with truncate fills it with zeros that take no disk blocks where sparse
        // files are supported. Elsewhere it may fail, and the test is skipped.
        if (truncate(path.c_str(), off_t(size)) != 0) GTEST_SKIP() << "no sparse files here";
        Opened o = open_explained(path);
        if (size == uint64_t(1) << 32) {
            ASSERT_NE(o.db, nullptr);  // every byte is addressed by a 32-bit offset
            EXPECT_EQ(check_answer(lookup(o.db, "10.0.0.1").get(), 3, "ten"), "");
        } else {
            EXPECT_EQ(o.db, nullptr);
            EXPECT_EQ(o.failure.status, OrvaneOpenTooLarge);
            EXPECT_STREQ(o.failure.reason,
                         "is 4294967297 bytes, larger than the 4 GiB that the format's 32-bit "
                         "offsets address");
            EXPECT_EQ(o.printed, ORVANE_INCORRECT_FORMAT);
        }
        // Removes the name while an accepted database may still be open. The system frees the
        // file's blocks once the last descriptor closes, when o ends with this round.
        unlink(path.c_str());
    }
}

// F_GETFD changes nothing and fails on a closed number. A later open may reuse the number, so a
// check for closing must come before anything else is opened.
bool descriptor_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Hundreds of databases on one file fit under a descriptor limit far below their number;
// the descriptor stays open while any of them does.
TEST(OpenFile, DatabasesOnOneFileShareOneDescriptor) {
    std::string path = write_sample("shared.bin", 3, {false, true});
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays, so the saved value can be restored
    // without privileges.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<Database> many;
    for (int i = 0; i < 500; ++i) {
        many.emplace_back(Orvane_open_database(path.c_str()));
        // Leaves the loop instead of asserting, because a failed ASSERT would return with the low
        // limit still in force for later tests.
        if (many.back() == nullptr) break;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(many.size(), 500u);
    // The size alone does not prove success: if the 500th open failed, the vector would still hold
    // 500 entries, the last one null.
    ASSERT_NE(many.back(), nullptr);
    int fd = many.front()->file;
    for (const Database &db : many) EXPECT_EQ(db->file, fd);

    // A file replaced at the path is another file, with a descriptor of its own.
    std::string next = write_sample("next.bin", 3, {false, true});
    // The new file has the same contents but is a different file, while the old one lives on
    // through its open descriptor. Sharing by path alone would wrongly give the next open the old
    // descriptor.
    ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
    Database replaced(Orvane_open_database(path.c_str()));
    ASSERT_NE(replaced, nullptr);
    EXPECT_NE(replaced->file, fd);

    while (many.size() > 1) many.pop_back();
    // One of the 500 databases is left, and it must be enough to keep the shared descriptor open
    // and lookups working on the replaced file.
    EXPECT_TRUE(descriptor_open(fd));
    EXPECT_EQ(check_answer(lookup(many.front(), "10.0.0.1").get(), 3, "ten"), "");
    many.clear();
    // The last user is gone, so the descriptor must be closed now, while the one for the new file
    // stays open.
    EXPECT_FALSE(descriptor_open(fd));
    EXPECT_TRUE(descriptor_open(replaced->file));
}

}  // namespace
