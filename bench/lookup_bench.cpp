// Lookup cost per address on a realistic-size database: 300,000 IPv4 ranges and 100,000
// IPv6 ranges, in both storage modes, with and without the index, for a type 1 and a
// type 26 file (the widest rows, 25 texts to copy per answer).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvane/orvane.h"
#include "orvane/orvane_writer.h"

namespace {

// Fixed sizes make runs comparable. The IPv6 loop in database_path() spreads its counter over
// three address bytes, so kIpv6Ranges must stay at or below 2^24 for the ranges to remain
// distinct.
constexpr uint32_t kIpv4Ranges = 300000;
constexpr uint32_t kIpv6Ranges = 100000;

// The buffer holds 31 characters and the number takes up to 10, so a prefix longer than 21
// characters could be cut.
std::string label(const char *prefix, unsigned n) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%u", prefix, n);
    return text;
}

// Builds the file for a type and index setting on first use and returns the existing path
// afterwards. Google Benchmark may call a benchmark function several times while it settles the
// iteration count, and this keeps those calls from rebuilding the data.
std::string database_path(int type, bool index) {
    static std::string folder = [] {
        // mkdtemp() writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal. The static initializer runs once, giving one folder per
        // process.
        char name[] = "/tmp/orvane-bench-XXXXXX";
        return std::string(mkdtemp(name));
    }();
    std::string path = folder + "/t" + std::to_string(type) + (index ? "i" : "n") + ".bin";
    if (access(path.c_str(), R_OK) == 0) return path;

    OrvaneWriter *w = Orvane_writer_new([&] {
        OrvaneWriterOptions o;
        o.db_type = uint8_t(type);
        o.ipv4_index = o.ipv6_index = index;
        return o;
    }());
    // The fixed seed gives the same texts in every run. Adding or moving an rng() call changes all
    // the values drawn after it.
    std::mt19937 rng(7);
    uint32_t step = 0xFFFFFFFFu / kIpv4Ranges;
    for (uint32_t i = 0; i < kIpv4Ranges; ++i) {
        // step is 14316, so range 0 covers 0 to 14314 and range 1 starts at 14316. Address 14315
        // belongs to neither: each range is followed by a hole of one address.
        OrvaneWriterRange r =
            Orvane_writer_ipv4_range(i * step, i * step + step - 2, label("C", rng() % 250));
        r.texts[OrvaneFieldCity] = label("City ", rng() % 20000);
        r.latitude = float(rng() % 180) - 90.0f;
        r.texts[OrvaneFieldElevation] = std::to_string(rng() % 3000);
        Orvane_writer_add(w, r, nullptr);
    }
    for (uint32_t i = 0; i < kIpv6Ranges; ++i) {
        std::array<uint8_t, 16> from{}, to{};
        // Each range is one /32 and they ascend without gaps: i = 0 gives 2000::/32, and the last,
        // i = 99999 (0x1869F), gives 2001:869f::/32.
        from[0] = 0x20;
        from[1] = uint8_t(i >> 16);
        from[2] = uint8_t(i >> 8);
        from[3] = uint8_t(i);
        to = from;
        for (int b = 4; b < 16; ++b) to[b] = 0xFF;
        Orvane_writer_add(w, Orvane_writer_ipv6_range(from, to, label("V", i % 99)), nullptr);
    }
    std::vector<uint8_t> bytes;
    Orvane_writer_finish(w, &bytes, nullptr);
    Orvane_writer_free(w);
    Orvane_write_file_atomically(path.c_str(), bytes, nullptr);
    return path;
}

// The 4096 entries are tied to the "& 4095" in the benchmark loops, which wraps the index without
// a division. Change both together, and keep the count a power of two.
std::vector<std::string> addresses(bool ipv6) {
    std::mt19937 rng(11);
    std::vector<std::string> out;
    char text[64];
    for (int i = 0; i < 4096; ++i) {
        uint32_t v = rng();
        if (ipv6) {
            // The first group is 2000 or 2001, to land near the written ranges. For v = 0x0100ABCD
            // the text is 2001:abcd:ab::10, which lies past the last range, so the IPv6 list mixes
            // covered and uncovered addresses.
            std::snprintf(text, sizeof text, "20%02x:%x:%x::%x", (v >> 24) & 0x01, v & 0xFFFF,
                          (v >> 8) & 0xFFFF, v >> 20);
        } else {
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255,
                          (v >> 8) & 255, v & 255);
        }
        out.push_back(text);
    }
    return out;
}

// Arguments: type, index (0/1), mode (0 FileIo, 1 MemoryCache), family (4/6).
void BM_lookup(benchmark::State &state) {
    int type = int(state.range(0));
    bool index = state.range(1) != 0;
    int mode = int(state.range(2));
    bool ipv6 = state.range(3) == 6;
    // Building and opening happen before the state loop, so neither is timed.
    OrvaneDatabase *db = Orvane_open_database(database_path(type, index).c_str());
    if (db == nullptr || Orvane_select_access_mode(db, mode) != 0) {
        state.SkipWithError("cannot open the database");
        return;
    }
    std::vector<std::string> list = addresses(ipv6);
    size_t i = 0;
    for (auto _ : state) {
        OrvaneResult *r = Orvane_lookup_all(db, list[i++ & 4095].c_str());
        benchmark::DoNotOptimize(r);
        // Releasing inside the loop counts the release as part of a lookup's cost and keeps
        // results from piling up over the iterations.
        Orvane_release_result(r);
    }
    state.SetItemsProcessed(state.iterations());
    Orvane_close_database(db);
}

// The view, which copies nothing. Arguments: type, mode (0 FileIo, 1 MemoryCache), family
// (4/6), fields (0 every field, 1 the two country texts). Index on.
void BM_view(benchmark::State &state) {
    int type = int(state.range(0));
    int mode = int(state.range(1));
    bool ipv6 = state.range(2) == 6;
    FieldMask mask = state.range(3) == 1 ? 0x3 : ORVANE_ALL_FIELDS;
    OrvaneDatabase *db = Orvane_open_database(database_path(type, true).c_str());
    if (db == nullptr || Orvane_select_access_mode(db, mode) != 0) {
        state.SkipWithError("cannot open the database");
        return;
    }
    std::vector<std::string> list = addresses(ipv6);
    // One view is reused by all iterations and runs. With ->Threads() the threads would write to
    // the same object.
    static OrvaneView view;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Orvane_lookup_view(db, list[i++ & 4095].c_str(), mask, &view));
        benchmark::DoNotOptimize(view.country_short.data);
    }
    state.SetItemsProcessed(state.iterations());
    Orvane_close_database(db);
}

// A database of your own, for real data: ORVANE_BENCH_DB names a BIN file and
// ORVANE_BENCH_ADDRESSES a file of addresses, one per line (those with a ':' are the IPv6
// ones). Skipped when either is unset. Fields: the seven of a city database (country code,
// region, city, zip code, latitude, longitude, time zone). Arguments: what (0 the view, 1
// Orvane_lookup_all), family (4/6). MemoryCache.
std::vector<std::string> own_addresses(bool ipv6) {
    std::vector<std::string> out;
    // compare_bench reads a variable of this name as a number of addresses; here it is a file
    // path.
    const char *path = std::getenv("ORVANE_BENCH_ADDRESSES");
    if (path == nullptr) return out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The colon alone decides the family and the line is otherwise taken as it stands. A file
        // that cannot be opened yields an empty list.
        if (!line.empty() && (line.find(':') != std::string::npos) == ipv6) out.push_back(line);
    }
    return out;
}

void BM_own_database(benchmark::State &state) {
    bool all = state.range(0) == 1;
    bool ipv6 = state.range(1) == 6;
    const char *path = std::getenv("ORVANE_BENCH_DB");
    std::vector<std::string> list = own_addresses(ipv6);
    // The empty check also protects the "% list.size()" below from dividing by zero.
    if (path == nullptr || list.empty()) {
        state.SkipWithError("set ORVANE_BENCH_DB and ORVANE_BENCH_ADDRESSES");
        return;
    }
    OrvaneDatabase *db = Orvane_open_database(path);
    if (db == nullptr || Orvane_select_access_mode(db, MemoryCache) != 0) {
        state.SkipWithError("cannot open the database");
        return;
    }
    // Bit f stands for field number f, so these literals, like the 0x3 in BM_view, depend on the
    // order of the fields. The mask applies to the view only; Orvane_lookup_all takes none.
    constexpr FieldMask seven = 0x1 | 0x4 | 0x8 | 0x20 | 0x40 | 0x100 | 0x200;
    static OrvaneView view;
    size_t i = 0;
    for (auto _ : state) {
        const char *text = list[i++ % list.size()].c_str();
        if (all) {
            OrvaneResult *r = Orvane_lookup_all(db, text);
            benchmark::DoNotOptimize(r);
            Orvane_release_result(r);
        } else {
            benchmark::DoNotOptimize(Orvane_lookup_view(db, text, seven, &view));
            benchmark::DoNotOptimize(view.city.data);
        }
    }
    state.SetItemsProcessed(state.iterations());
    Orvane_close_database(db);
}

// Times address parsing alone, with no database open, on the same texts BM_lookup and BM_view use.
void BM_parse(benchmark::State &state) {
    std::vector<std::string> list = addresses(state.range(0) == 6);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Orvane_parse_address(list[i++ & 4095].c_str()));
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The order of the lists is the order of the state.range() indexes; ArgNames only labels the
// output. Two values for each of four arguments make 16 runs.
BENCHMARK(BM_lookup)
    ->ArgNames({"type", "index", "memory", "family"})
    ->ArgsProduct({{1, 26}, {1, 0}, {1, 0}, {4, 6}});
BENCHMARK(BM_view)
    ->ArgNames({"type", "memory", "family", "country"})
    ->ArgsProduct({{1, 26}, {1, 0}, {4, 6}, {0, 1}});
BENCHMARK(BM_own_database)->ArgNames({"all", "family"})->ArgsProduct({{0, 1}, {4, 6}});
BENCHMARK(BM_parse)->ArgName("family")->Arg(4)->Arg(6);

BENCHMARK_MAIN();
