// A file of more than 2 GiB, whose tables and texts lie beyond the 2 GiB mark, is read in
// full. The file is sparse: only its few written blocks take room on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/engine/sample_database.h"

namespace {

TEST(LargeFile, TablesBeyondTwoGibAreReadInFileIo) {
    OrvaneWriterOptions options = sample_options(3, {false, false});
    OrvaneWriterLayout layout;
    Bytes small = build_database(options, sample_ranges(false), &layout);

    // Move everything but the header up by shift: the bases and every text pointer follow.
    const uint32_t shift = 0xC0000000u;  // 3 GiB
    Bytes header(small.begin(), small.begin() + 64);
    put32(header, 9, layout.ipv4_base + shift);
    for (uint32_t row = 0; row < layout.ipv4_count; ++row) {
        for (uint32_t column = 1; column < 4; ++column) {  // country, region, city
            uint64_t at = layout.ipv4_base - 1 + uint64_t(row) * layout.ipv4_row_width + column * 4;
            put32(small, at, get32(small, at) + shift);
        }
    }
    std::string path = scratch_path("large.bin");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    bool written = pwrite(fd, header.data(), header.size(), 0) == ssize_t(header.size()) &&
                   pwrite(fd, small.data(), small.size(), off_t(shift)) == ssize_t(small.size());
    close(fd);
    if (!written) GTEST_SKIP() << "no room for a sparse 3 GiB file here";

    Database db = open_in_mode(path, FileIo);
    ASSERT_NE(db, nullptr);
    EXPECT_GT(db->file_size, uint64_t(shift));
    for (const SampleLookup &l : sample_lookups) {
        EXPECT_EQ(check_answer(lookup(db, l.address).get(), 3, l.ipv4_only), "") << l.address;
    }
}

}  // namespace
