// The CSV reader over every block size from 1 byte up, so that each quote, doubled quote,
// CRLF and byte order mark also falls across a block boundary; and range-end parsing at
// the limits of 32 and 128 bits.
#include "builder/csv_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "builder/range_end.h"

namespace {

// What one run over an input gave: lines[i] is the line on which records[i] starts. After a clean
// end error stays empty and error_line 0; after a failure, records still holds what was read
// before it.
struct Parsed {
    std::vector<std::vector<std::string>> records;
    std::vector<uint64_t> lines;
    std::string error;
    uint64_t error_line = 0;
};

Parsed parse(const std::string &input, size_t block_size) {
    FILE *file = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), file);
    // The reader works on the descriptor, beneath stdio's buffer. rewind flushes the buffered
    // bytes to the file and moves the offset back to the start; without it the reader would find
    // no input.
    std::rewind(file);
    OrvaneCsvReader reader;
    Orvane_csv_attach(&reader, fileno(file), block_size);
    OrvaneCsvRecord record;
    Parsed parsed;
    for (;;) {
        OrvaneCsvStatus status =
            Orvane_csv_next(&reader, &record, &parsed.error, &parsed.error_line);
        // End of input and a malformed record both stop the loop; the callers tell them apart by
        // parsed.error.
        if (status != OrvaneCsvRecordRead) break;
        // Only the first record.count entries of fields belong to this record. They are copied
        // because the next call fills the same record again.
        parsed.records.emplace_back(record.fields.begin(),
                                    record.fields.begin() + long(record.count));
        parsed.lines.push_back(record.line);
    }
    std::fclose(file);
    return parsed;
}

using Records = std::vector<std::vector<std::string>>;

struct GoodCase {
    const char *name;
    std::string input;
    Records records;
    std::vector<uint64_t> lines;
};

const GoodCase good_cases[] = {
    {"plain lines", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, {1, 2}},
    {"CRLF and no final line end", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}, {1, 2}},
    {"empty fields", ",\n,,x\n", {{"", ""}, {"", "", "x"}}, {1, 2}},
    {"quoted comma, quote and line breaks",
     "\"a,\"\"b\"\"\",\"l1\r\nl2\nl3\"\nz\n",
     {{"a,\"b\"", "l1\r\nl2\nl3"}, {"z"}},
     {1, 4}},
    {"empty quoted field", "\"\",x\n", {{"", "x"}}, {1}},
    {"empty lines skipped and counted", "\n\r\na\n\n\nb\n", {{"a"}, {"b"}}, {3, 6}},
    {"byte order mark",
     "\xEF\xBB\xBF"
     "from,to\n",
     {{"from", "to"}},
     {1}},
    {"bytes kept as they are", "\xFF\x01,\xC3\xBC\n", {{"\xFF\x01", "\xC3\xBC"}}, {1}},
    {"empty input", "", {}, {}},
};

// records_before counts the complete records delivered ahead of the error, and message is only a
// part of the expected text. The unclosed quote runs to the end of the input, yet line is 2, where
// it opened.
struct BadCase {
    const char *name;
    std::string input;
    size_t records_before;
    uint64_t line;
    const char *message;
};

const BadCase bad_cases[] = {
    {"unclosed quote names where it opened", "a\n\"open\n\n", 1, 2, "is not closed"},
    {"quote inside a field", "a\nb\"c\n", 1, 2, "a quote inside an unquoted field"},
    {"text after closing quote", "\"a\"b\n", 0, 1, "a closing quote must end its field"},
    {"lone carriage return", "a\rb\n", 0, 1, "carriage return"},
};

TEST(CsvReader, GoodInputAtEveryBlockSize) {
    for (const GoodCase &c : good_cases) {
        // The last size, 1 MiB, exceeds every input, so it also covers the case without any block
        // boundary.
        for (size_t block :
             {size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(7), size_t(1) << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
            Parsed p = parse(c.input, block);
            EXPECT_EQ(p.error, "");
            EXPECT_EQ(p.records, c.records);
            EXPECT_EQ(p.lines, c.lines);
        }
    }
}

TEST(CsvReader, BadInputAtEveryBlockSize) {
    for (const BadCase &c : bad_cases) {
        for (size_t block : {size_t(1), size_t(2), size_t(3), size_t(1) << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
            Parsed p = parse(c.input, block);
            EXPECT_EQ(p.records.size(), c.records_before);
            EXPECT_EQ(p.error_line, c.line);
            EXPECT_NE(p.error.find(c.message), std::string::npos) << p.error;
        }
    }
}

TEST(CsvReader, LongRecordsAcrossManyBlocks) {
    std::string input;
    Records expected;
    // The first field grows from 0 to 499 bytes. The last record takes 499 + 1 + 5 + 1 = 506
    // bytes, so it spreads over at least eight blocks of 64.
    for (int i = 0; i < 500; ++i) {
        std::string a(size_t(i), char('a' + i % 26)), b = std::to_string(i);
        input += a + ",\"" + b + "\"\n";
        expected.push_back({a, b});
    }
    EXPECT_EQ(parse(input, 64).records, expected);
}

// ipv4 is the low 32 bits of the value, and above_ipv4 tells whether any higher bit is set.
// 4294967296 is 2^32, so it gives true and 0, as does "::1:0:0", the same number. 2^128 - 1 is the
// largest integer accepted; one more is invalid.
TEST(RangeEnd, Limits) {
    struct {
        const char *text;
        OrvaneRangeEndKind kind;
        bool above_ipv4;
        uint32_t ipv4;
    } cases[] = {
        {"0", OrvaneRangeEndInteger, false, 0},
        {"4294967295", OrvaneRangeEndInteger, false, 0xFFFFFFFFu},
        {"4294967296", OrvaneRangeEndInteger, true, 0},
        {"340282366920938463463374607431768211455", OrvaneRangeEndInteger, true, 0xFFFFFFFFu},
        {"340282366920938463463374607431768211456", OrvaneRangeEndInvalid, false, 0},
        {"1.2.3.4", OrvaneRangeEndIpv4Text, false, 0x01020304u},
        {"::1.2.3.4", OrvaneRangeEndIpv6Text, false, 0x01020304u},
        {"::1:0:0", OrvaneRangeEndIpv6Text, true, 0},
        {"01.2.3.4", OrvaneRangeEndInvalid, false, 0},
        {"-1", OrvaneRangeEndInvalid, false, 0},
        {"", OrvaneRangeEndInvalid, false, 0},
        {"1.2.3.4 ", OrvaneRangeEndInvalid, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        OrvaneRangeEnd end = Orvane_parse_range_end(c.text);
        EXPECT_EQ(end.kind, c.kind);
        // An invalid end has no value to compare, so the false and 0 in those rows only fill the
        // columns.
        if (c.kind == OrvaneRangeEndInvalid) continue;
        EXPECT_EQ(Orvane_range_end_above_ipv4(end), c.above_ipv4);
        EXPECT_EQ(Orvane_range_end_ipv4(end), c.ipv4);
    }
}

}  // namespace
