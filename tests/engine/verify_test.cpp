// Verifying a whole file: sound files pass in both modes, and each kind of damage is found at
// the row where it lies, while opening and lookups keep their own rules for such files.
#include "engine/verify.h"

#include <gtest/gtest.h>
#include <sys/single_threaded.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "engine/format.h"
#include "engine/storage.h"
#include "tests/engine/sample_database.h"

namespace {

uint64_t row4(const OrvaneWriterLayout &L, uint32_t n) {
    return uint64_t(L.ipv4_base) - 1 + uint64_t(n) * L.ipv4_row_width;
}
uint64_t row6(const OrvaneWriterLayout &L, uint32_t n) {
    return uint64_t(L.ipv6_base) - 1 + uint64_t(n) * L.ipv6_row_width;
}

// Sample rows: IPv4 row 3 is 10.0.0.0/8 ("ten"), IPv6 row 3 is 2001:db8::/32 ("doc").
// Type 3 columns after the range start: country +0, region +4, city +8.
constexpr uint32_t ten_row = 3, doc_row = 3;
constexpr uint32_t country_at = 4, city_at = 12;  // from the start of an IPv4 row

OrvaneVerifyReport verify(const Database &db) {
    OrvaneVerifyReport report;
    std::memset(&report, 0xAB, sizeof report);  // every field must be written
    int status = Orvane_verify_database(db.get(), &report);
    EXPECT_EQ(status, report.problem == OrvaneVerifyOk ? 0 : -1);
    return report;
}

// Writes file to a scratch file of that name and hands its report to check in each mode.
void verify_each_mode(const char *name, const Bytes &file,
                      const std::function<void(const OrvaneVerifyReport &)> &check) {
    for_each_mode(write_scratch(name, file), [&](const Database &db, AccessMode mode) {
        SCOPED_TRACE(mode == FileIo ? "FileIo" : "MemoryCache");
        check(verify(db));
    });
}

TEST(Verify, SoundFilesPassInBothModes) {
    for (unsigned type : {1u, 3u, 5u, 21u, 26u}) {
        for (SampleShape shape : {SampleShape{true, true}, SampleShape{false, false}}) {
            std::string path = write_sample("sound.bin", uint8_t(type), shape);
            for_each_mode(path, [&](const Database &db, AccessMode mode) {
                OrvaneVerifyReport report = verify(db);
                EXPECT_EQ(report.problem, OrvaneVerifyOk)
                    << "type " << type << " ipv6 " << shape.ipv6 << " mode " << mode;
                EXPECT_EQ(Orvane_verify_database(db.get(), nullptr), 0);
            });
        }
    }
}

TEST(Verify, NoDatabaseIsUnreadable) {
    OrvaneVerifyReport report;
    EXPECT_EQ(Orvane_verify_database(nullptr, &report), -1);
    EXPECT_EQ(report.problem, OrvaneVerifyUnreadable);
}

struct VerifyCase {
    const char *name;
    bool ipv6;
    std::function<void(Bytes &, const OrvaneWriterLayout &)> damage;
    OrvaneVerifyProblem problem;
    int family;
    std::function<uint32_t(const OrvaneWriterLayout &)> row;
    const char *field;  // for text problems
    std::function<uint64_t(const Bytes &, const OrvaneWriterLayout &)> offset;
};

// clang-format off
std::vector<VerifyCase> verify_cases() {
    return {
        {"text pointer past the end", false,
         [](Bytes &f, auto &L) { put32(f, row4(L, ten_row) + city_at, uint32_t(f.size()) + 7); },
         OrvaneVerifyTextOutside, 4, [](auto &) { return ten_row; }, "city",
         [](const Bytes &f, auto &) { return uint64_t(f.size()) + 7; }},
        {"text length runs past the end", false,
         [](Bytes &f, auto &L) {
             put32(f, row4(L, ten_row) + city_at, uint32_t(f.size() - 2));
             f[f.size() - 2] = 2;  // a length byte and 2 bytes, where 1 byte is left
         },
         OrvaneVerifyTextPassesEnd, 4, [](auto &) { return ten_row; }, "city",
         [](const Bytes &f, auto &) { return uint64_t(f.size() - 2); }},
        // The short text is an empty one in the file's last byte; the long one lies past it.
        {"long country text past the end", false,
         [](Bytes &f, auto &L) {
             put32(f, row4(L, ten_row) + country_at, uint32_t(f.size() - 1));
             f[f.size() - 1] = 0;
         },
         OrvaneVerifyTextOutside, 4, [](auto &) { return ten_row; }, "country_long",
         [](const Bytes &f, auto &) { return uint64_t(f.size()) + 2; }},
        {"ipv6 row text past the end", true,
         [](Bytes &f, auto &L) { put32(f, row6(L, doc_row) + 16 + 8, 0xFFFFFFF0); },
         OrvaneVerifyTextOutside, 6, [](auto &) { return doc_row; }, "city",
         [](const Bytes &, auto &) { return uint64_t(0xFFFFFFF0); }},
        {"row start below the row before", false,
         [](Bytes &f, auto &L) { put32(f, row4(L, 5), 0x00000010); },
         OrvaneVerifyStartsNotRising, 4, [](auto &) { return 5u; }, nullptr,
         [](const Bytes &, auto &L) { return row4(L, 5); }},
        {"closing start 0", false,
         [](Bytes &f, auto &L) { put32(f, row4(L, L.ipv4_count), 0); },
         OrvaneVerifyStartsNotRising, 4, [](auto &L) { return L.ipv4_count; }, nullptr,
         [](const Bytes &, auto &L) { return row4(L, L.ipv4_count); }},
        {"ipv6 start equal to the row before", true,
         [](Bytes &f, auto &L) { std::memcpy(&f[row6(L, 2)], &f[row6(L, 1)], 16); },
         OrvaneVerifyStartsNotRising, 6, [](auto &) { return 2u; }, nullptr,
         [](const Bytes &, auto &L) { return row6(L, 2); }},
        {"index high past the table", true,
         [](Bytes &f, auto &L) {
             put32(f, uint64_t(L.ipv6_index_base) - 1 + 0x2001 * 8 + 4, L.ipv6_count + 1);
         },
         OrvaneVerifyIndexOutside, 6, [](auto &) { return 0x2001u; }, nullptr,
         [](const Bytes &, auto &L) { return uint64_t(L.ipv6_index_base) - 1 + 0x2001 * 8; }},
        {"index low above high and high past the table", false,
         [](Bytes &f, auto &L) {
             uint64_t entry = uint64_t(L.ipv4_index_base) - 1 + 0x0A00 * 8;
             put32(f, entry, 0xFFFFFFFF);
             put32(f, entry + 4, L.ipv4_count + 1);
         },
         OrvaneVerifyIndexOutside, 4, [](auto &) { return 0x0A00u; }, nullptr,
         [](const Bytes &, auto &L) { return uint64_t(L.ipv4_index_base) - 1 + 0x0A00 * 8; }},
    };
}
// clang-format on

TEST(Verify, FindsTheFirstFaultWhereItLies) {
    for (const VerifyCase &c : verify_cases()) {
        SCOPED_TRACE(c.name);
        OrvaneWriterLayout layout;
        Bytes file =
            build_database(sample_options(3, {c.ipv6, true}), sample_ranges(c.ipv6), &layout);
        c.damage(file, layout);
        verify_each_mode("damaged.bin", file, [&](const OrvaneVerifyReport &r) {
            EXPECT_EQ(r.problem, c.problem);
            EXPECT_EQ(r.family, c.family);
            EXPECT_EQ(r.row, c.row(layout));
            EXPECT_EQ(r.offset, c.offset(file, layout));
            EXPECT_EQ(r.file_size, file.size());
            if (c.field != nullptr) {
                ASSERT_NE(r.field, nullptr);
                EXPECT_STREQ(r.field, c.field);
            } else {
                EXPECT_EQ(r.field, nullptr);
                EXPECT_EQ(r.row_offset, r.offset);
            }
        });
    }
}

// A row wide enough that its text pointers are checked several at a time: a pointer past the
// end in any one column, the last ones included, is found, in both tables and both modes.
TEST(Verify, FindsAFaultInEveryTextColumnOfAWideRow) {
    OrvaneWriterLayout layout;
    const Bytes whole =
        build_database(sample_options(26, {true, true}), sample_ranges(true), &layout);
    std::vector<uint32_t> columns;  // text columns of type 26, as bytes after the range start
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        int column = Orvane_field_column(f, 26);
        if (column < 2 || orvane_field_formats[f].kind == OrvaneKindFloat) continue;
        uint32_t at = 4 * uint32_t(column - 2);
        if (std::find(columns.begin(), columns.end(), at) == columns.end()) columns.push_back(at);
    }
    ASSERT_GE(columns.size(), 20u);
    for (int family : {4, 6}) {
        for (uint32_t at : columns) {
            SCOPED_TRACE(testing::Message() << "IPv" << family << " column byte " << at);
            Bytes file = whole;
            uint64_t row = family == 4 ? row4(layout, ten_row) + 4 : row6(layout, doc_row) + 16;
            put32(file, row + at, uint32_t(file.size()) + 7);
            std::string path = write_scratch("wide-damaged.bin", file);
            for_each_mode(path, [&](const Database &db, AccessMode) {
                OrvaneVerifyReport r = verify(db);
                EXPECT_EQ(r.problem, OrvaneVerifyTextOutside);
                EXPECT_EQ(r.family, family);
                EXPECT_EQ(r.row, family == 4 ? ten_row : doc_row);
                ASSERT_NE(r.field, nullptr);
                int field = -1;
                for (int f = 0; f < OrvaneFieldCount; ++f) {
                    if (std::strcmp(orvane_fields[f].name, r.field) == 0) field = f;
                }
                ASSERT_GE(field, 0) << r.field;
                EXPECT_EQ(4 * uint32_t(Orvane_field_column(field, 26) - 2), at) << r.field;
            });
        }
    }
}

// An index entry whose low lies above its high names no rows, which the search answers with
// nothing (search_test): such a file is sound, whatever the low, while its high lies in the
// table.
TEST(Verify, IndexEntryOfNoRowsPasses) {
    for (uint32_t low : {0u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(low);
        OrvaneWriterLayout layout;
        Bytes file = build_database(sample_options(3, {true, true}), sample_ranges(true), &layout);
        uint64_t entry4 = uint64_t(layout.ipv4_index_base) - 1 + 0x0A00 * 8;
        uint64_t entry6 = uint64_t(layout.ipv6_index_base) - 1 + 0x2001 * 8;
        uint32_t high4 = get32(file, entry4 + 4), high6 = get32(file, entry6 + 4);
        put32(file, entry4, low == 0 ? high4 + 1 : std::max(low, high4 + 1));
        put32(file, entry6, low == 0 ? high6 + 1 : std::max(low, high6 + 1));
        if (low == 1) put32(file, entry4 + 4, 0);  // the block's rows before the table's first
        std::string path = write_scratch("empty-block.bin", file);
        for_each_mode(path, [&](const Database &db, AccessMode mode) {
            EXPECT_EQ(verify(db).problem, OrvaneVerifyOk) << mode;
            EXPECT_EQ(lookup(db, "10.0.0.1"), nullptr) << mode;
            EXPECT_EQ(lookup(db, "2001:db8::1"), nullptr) << mode;
        });
    }
}

// The damage an interrupted copy leaves: the text pool cut short. The file still opens and
// its lookups give empty texts, as before; the pass names a row whose lookup shows the loss.
TEST(Verify, FileCutInItsTextPool) {
    OrvaneWriterLayout layout;
    Bytes whole = build_database(sample_options(3, {false, true}), sample_ranges(false), &layout);
    for (size_t cut : {size_t(1), size_t(3), whole.size() - layout.text_pool_offset - 1}) {
        SCOPED_TRACE(cut);
        Bytes file(whole.begin(), whole.end() - long(cut));
        std::string path = write_scratch("cut.bin", file);
        for_each_mode(path, [&](const Database &db, AccessMode) {
            OrvaneVerifyReport r = verify(db);
            ASSERT_TRUE(r.problem == OrvaneVerifyTextOutside ||
                        r.problem == OrvaneVerifyTextPassesEnd)
                << r.problem;
            EXPECT_EQ(r.family, 4);
            EXPECT_EQ(r.row_offset, row4(layout, r.row));
            // Look the reported row's start up: its field reads empty.
            uint32_t start = get32(file, r.row_offset);
            char address[16];
            std::snprintf(address, sizeof address, "%u.%u.%u.%u", start >> 24, start >> 16 & 255,
                          start >> 8 & 255, start & 255);
            Result found = lookup(db, address);
            ASSERT_NE(found, nullptr) << address;
            const TestField *field = nullptr;
            for (const TestField &f : test_fields) {
                if (std::strcmp(f.name, r.field) == 0) field = &f;
            }
            ASSERT_NE(field, nullptr) << r.field;
            EXPECT_STREQ(found.get()->*(field->text), "") << address << " " << r.field;
        });
    }
}

// A file of several of the load's parts of 256 KiB, in both families. A fault is found at
// its row in both modes wherever it lies: at the first and last rows of the checks' batches
// of 16 rows, on both sides of where parts meet, at the table's last row, and in every text
// column; so is a text in the file's last bytes that runs past the end, which the load checks
// before the rows that reach it are read.
// A type 26 file of count /24 ranges from 10.0.0.0 and count /48 ranges from 2001:db8::, each
// with texts of its own.
Bytes many_rows(uint32_t count, OrvaneWriterLayout *layout) {
    std::vector<OrvaneWriterRange> ranges;
    for (uint32_t i = 0; i < count; ++i) {
        ranges.push_back(Orvane_writer_ipv4_range(0x0A000000u + (i << 8), 0x0A0000FFu + (i << 8),
                                                  "v4_" + std::to_string(i)));
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::array<uint8_t, 16> from{0x20, 0x01, 0x0d, 0xb8, uint8_t(i >> 8), uint8_t(i)},
            to = from;
        for (int b = 6; b < 16; ++b) to[b] = 0xFF;
        ranges.push_back(Orvane_writer_ipv6_range(from, to, "v6_" + std::to_string(i)));
    }
    OrvaneWriterOptions options;
    options.db_type = 26;
    return build_database(options, ranges, layout);
}

TEST(Verify, FindsAFaultAtAnyRowOfAFileOfManyParts) {
    constexpr uint32_t count = 4000;
    OrvaneWriterLayout L;
    const Bytes whole = many_rows(count, &L);
    ASSERT_GT(whole.size(), size_t(3) << 18);
    std::vector<uint32_t> text_columns;  // bytes after the range start
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        int column = Orvane_field_column(f, 26);
        if (column < 2 || orvane_field_formats[f].kind == OrvaneKindFloat) continue;
        text_columns.push_back(4 * uint32_t(column - 2));
    }
    const uint32_t city_at = 4 * uint32_t(Orvane_field_column(OrvaneFieldCity, 26) - 2);
    struct Table {
        int family;
        uint32_t rows, start_width;
        uint64_t (*row)(const OrvaneWriterLayout &, uint32_t);
        uint32_t row_width;
    };
    for (const Table &t : {Table{4, L.ipv4_count, 4, row4, L.ipv4_row_width},
                           Table{6, L.ipv6_count, 16, row6, L.ipv6_row_width}}) {
        ASSERT_GT(t.rows, count);
        // Each row with the text columns damaged there.
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> at;
        for (uint32_t r : {15u, 16u, t.rows - 1}) at.push_back({r, text_columns});
        for (uint32_t r : {1u, 17u, 31u, 32u}) at.push_back({r, {city_at}});
        // Rows on both sides of where the load's parts meet.
        for (uint64_t part = uint64_t(1) << 18; part < t.row(L, t.rows); part += 1 << 18) {
            if (part < t.row(L, 0)) continue;
            uint32_t n = uint32_t((part - t.row(L, 0)) / t.row_width);
            for (uint32_t r : {n - 1, n, n + 1}) at.push_back({r, {city_at}});
        }
        struct Damage {
            OrvaneVerifyProblem problem;
            std::function<void(Bytes &, uint64_t row, uint64_t column)> apply;
        };
        const Damage damages[] = {
            {OrvaneVerifyTextOutside,
             [](Bytes &f, uint64_t, uint64_t column) { put32(f, column, uint32_t(f.size()) + 7); }},
            {OrvaneVerifyTextPassesEnd,
             [](Bytes &f, uint64_t, uint64_t column) {
                 put32(f, column, uint32_t(f.size() - 3));
                 f[f.size() - 3] = 5;  // a length byte and 5 bytes, where 2 bytes follow
             }},
            {OrvaneVerifyStartsNotRising,
             [&](Bytes &f, uint64_t row, uint64_t) {
                 std::memcpy(&f[row], &f[row - t.row_width], t.start_width);
             }},
        };
        for (const auto &place : at) {
            // Named copies: clang 14 cannot capture a structured binding in a lambda.
            const uint32_t r = place.first;
            const auto &columns = place.second;
            for (const Damage &d : damages) {
                for (uint32_t column : columns) {
                    if (d.problem == OrvaneVerifyStartsNotRising && column != columns[0]) break;
                    SCOPED_TRACE(testing::Message()
                                 << "IPv" << t.family << " row " << r << " column byte " << column
                                 << " problem " << d.problem);
                    Bytes file = whole;
                    d.apply(file, t.row(L, r), t.row(L, r) + t.start_width + column);
                    verify_each_mode("many-parts.bin", file, [&](const OrvaneVerifyReport &report) {
                        EXPECT_EQ(report.problem, d.problem);
                        EXPECT_EQ(report.family, t.family);
                        EXPECT_EQ(report.row, r);
                    });
                }
            }
        }
    }
    verify_each_mode("many-parts.bin", whole,
                     [](const OrvaneVerifyReport &r) { EXPECT_EQ(r.problem, OrvaneVerifyOk); });
}

// A file large enough that a second thread checks the parts behind the reads (from 4 MiB,
// in a process that has started a thread, where the machine gives the test two processors):
// faults in its first, middle and last parts are found at their rows, and a sound copy gets
// both trees, which answer as the plain search does.
TEST(Verify, FileCheckedBehindItsReads) {
    std::thread([] {}).join();
    OrvaneWriterLayout L;
    const Bytes whole = many_rows(20000, &L);
    ASSERT_GT(whole.size(), size_t(4) << 20);
    const uint32_t city_at = 4 * uint32_t(Orvane_field_column(OrvaneFieldCity, 26) - 2);
    for (int family : {4, 6}) {
        uint32_t rows = family == 4 ? L.ipv4_count : L.ipv6_count;
        auto row = [&](uint32_t n) { return family == 4 ? row4(L, n) : row6(L, n); };
        uint32_t start_width = family == 4 ? 4 : 16;
        for (uint32_t r : {1u, rows / 2, rows - 1}) {
            SCOPED_TRACE(testing::Message() << "IPv" << family << " row " << r);
            Bytes outside = whole;
            put32(outside, row(r) + start_width + city_at, uint32_t(outside.size()) + 7);
            Bytes unsorted = whole;
            std::memcpy(&unsorted[row(r)], &unsorted[row(r - 1)], start_width);
            for (auto damaged : {std::pair{&outside, OrvaneVerifyTextOutside},
                                 std::pair{&unsorted, OrvaneVerifyStartsNotRising}}) {
                const auto problem = damaged.second;
                verify_each_mode("behind.bin", *damaged.first,
                                 [&](const OrvaneVerifyReport &report) {
                                     EXPECT_EQ(report.problem, problem);
                                     EXPECT_EQ(report.family, family);
                                     EXPECT_EQ(report.row, r);
                                 });
            }
        }
    }
    std::string path = write_scratch("behind.bin", whole);
    Database file = open_in_mode(path, FileIo);
    Database memory = open_in_mode(path, MemoryCache);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(verify(memory).problem, OrvaneVerifyOk);
    ASSERT_NE(Orvane_start_tree(memory.get(), 4), nullptr);
    ASSERT_NE(Orvane_start_tree(memory.get(), 6), nullptr);
    for (uint32_t i = 0; i < 20000; i += 997) {
        uint32_t v4 = 0x0A000000u + (i << 8) + 9;
        char a4[16], a6[40];
        std::snprintf(a4, sizeof a4, "%u.%u.%u.%u", v4 >> 24, v4 >> 16 & 255, v4 >> 8 & 255,
                      v4 & 255);
        std::snprintf(a6, sizeof a6, "2001:db8:%x::5", i);
        for (const char *a : {a4, a6}) {
            Result expected = lookup(file, a);
            ASSERT_NE(expected, nullptr) << a;
            EXPECT_EQ(describe(lookup(memory, a).get()), describe(expected.get())) << a;
        }
    }
}

// Every way of comparing lanes with their limits answers as one comparison per lane does, for
// every count of lanes around the vectors' widths, one lane above its limit at each place
// or none, and limits at both ends of the 32-bit range.
TEST(Verify, EveryWayOfComparingLanesAgrees) {
    std::mt19937 rng(7);
    constexpr uint32_t most = 70;
    std::vector<uint8_t> bytes(4 * most);
    std::vector<uint32_t> limit(most);
    for (int way = 0; way < 2; ++way) {
        OrvaneLanesAbove above = Orvane_lanes_above_way(way);
        if (above == nullptr) continue;  // not on this processor
        SCOPED_TRACE(testing::Message() << "way " << way);
        for (uint32_t lanes = 0; lanes <= most; ++lanes) {
            for (uint32_t high = 0; high <= lanes; ++high) {  // the lane set above (lanes: none)
                for (uint32_t i = 0; i < lanes; ++i) {
                    uint32_t l = i % 3 == 0 ? ~0u : i % 3 == 1 ? uint32_t(rng()) : 0u;
                    uint32_t v = l == 0 ? 0 : uint32_t(rng() % (uint64_t(l) + 1));
                    if (i == high) {
                        if (l == ~0u) l = ~0u - 1;
                        v = l + 1 + uint32_t(rng() % (uint64_t(~0u) - l));
                    }
                    limit[i] = l ^ 0x80000000u;
                    put32(bytes, 4 * i, v);
                }
                unsigned got = above(bytes.data(), limit.data(), lanes);
                EXPECT_EQ(got != 0, high < lanes) << lanes << " lanes, lane " << high << " above";
            }
        }
    }
    EXPECT_NE(Orvane_lanes_above_way(0), nullptr);
}

TEST(Verify, DescriptionNamesRowFieldAndOffsets) {
    OrvaneVerifyReport r{};
    r.problem = OrvaneVerifyTextPassesEnd;
    r.family = 4;
    r.row = 3;
    r.row_offset = 112;
    r.field = "city";
    r.offset = 5000;
    r.length = 9;
    r.file_size = 5004;
    char text[256];
    Orvane_describe_verify_report(&r, text, sizeof text);
    EXPECT_STREQ(text,
                 "IPv4 row 3 at offset 112: the city text at offset 5000 (9 bytes) runs past the "
                 "end of the file (5004 bytes)");
    char small[12];
    Orvane_describe_verify_report(&r, small, sizeof small);
    EXPECT_STREQ(small, "IPv4 row 3 ");
}

}  // namespace

// A process that has only its one thread keeps it so while it loads, however large the
// file: a server that loads before it forks would otherwise have every child pay the C
// library's cancellation switches around each system call.
TEST(Verify, ASingleThreadedProcessLoadsOnItsOwnThread) {
    OrvaneWriterLayout L;
    std::string path = write_scratch("single.bin", many_rows(20000, &L));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!__libc_single_threaded) _exit(77);
        Database memory = open_in_mode(path, MemoryCache);
        _exit(memory == nullptr ? 2 : __libc_single_threaded ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the forked child counts as threaded";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not opened; 1: a thread was started";
}
