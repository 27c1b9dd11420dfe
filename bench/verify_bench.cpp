// Start-up cost of a large database: reading its bytes (what `cat` does), loading the image
// (which verifies it in the same pass), and the verification as a pass of its own over a
// copy, on a generated type 5 file (country, region, city, coordinates) of 8 million IPv4
// rows whose texts are drawn at random, so that the pass meets the cache misses of real data
// at their worst (or a file named by ORVANE_VERIFY_BENCH_FILE).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "orvane/orvane.h"
#include "orvane/orvane_facts.h"
#include "orvane/orvane_writer.h"

namespace {

constexpr uint32_t kRows = 8000000;

std::string label(const char *prefix, unsigned n) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%u", prefix, n);
    return text;
}

// ORVANE_VERIFY_BENCH_FILE names a file to measure instead (such as a real city database).
const std::string &database_path() {
    static std::string path = [] {
        if (const char *given = std::getenv("ORVANE_VERIFY_BENCH_FILE")) return std::string(given);
        char name[] = "/tmp/orvane-verify-bench-XXXXXX";
        std::string file = std::string(mkdtemp(name)) + "/city8m.bin";
        OrvaneWriterOptions options;
        options.db_type = 5;
        OrvaneWriter *w = Orvane_writer_new(options);
        std::mt19937 rng(11);
        uint32_t step = uint32_t((uint64_t(1) << 32) / kRows);
        for (uint32_t i = 0; i < kRows; ++i) {
            uint32_t to = i + 1 == kRows ? 0xFFFFFFFFu : (i + 1) * step - 1;
            OrvaneWriterRange r = Orvane_writer_ipv4_range(i * step, to, "");
            unsigned country = rng() % 250;
            r.texts[OrvaneFieldCountryShort] = {char('A' + country / 26), char('A' + country % 26)};
            r.texts[OrvaneFieldCountryLong] = label("Country ", country);
            r.texts[OrvaneFieldRegion] = label("Region ", rng() % 4000);
            r.texts[OrvaneFieldCity] = label("City ", rng() % 150000);
            r.latitude = float(rng() % 180) - 90.0f;
            r.longitude = float(rng() % 360) - 180.0f;
            std::string error;
            if (!Orvane_writer_add(w, r, &error)) {
                std::fprintf(stderr, "writer: %s\n", error.c_str());
                std::exit(1);
            }
        }
        std::vector<uint8_t> bytes;
        std::string error;
        if (!Orvane_writer_finish(w, &bytes, &error) ||
            !Orvane_write_file_atomically(file.c_str(), bytes, &error)) {
            std::fprintf(stderr, "writer: %s\n", error.c_str());
            std::exit(1);
        }
        Orvane_writer_free(w);
        std::fprintf(stderr, "%s: %u rows, %zu bytes\n", file.c_str(), kRows, bytes.size());
        return file;
    }();
    return path;
}

void report_size(benchmark::State &state) {
    OrvaneDatabase *db = Orvane_open_database(database_path().c_str());
    OrvaneDatabaseFacts facts;
    Orvane_database_facts(db, &facts);
    state.counters["MiB"] = double(facts.file_size) / (1 << 20);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(facts.file_size));
    Orvane_close_database(db);
}

// The floor: the file's bytes read into a buffer of its size, as `cat > /dev/null` would.
void BM_ReadWholeFile(benchmark::State &state) {
    const std::string &path = database_path();
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        off_t size = lseek(fd, 0, SEEK_END);
        auto *buffer = static_cast<char *>(std::malloc(size_t(size)));
        for (off_t done = 0; done < size;) {
            ssize_t n = pread(fd, buffer + done, size_t(size - done), done);
            if (n <= 0) break;
            done += n;
        }
        benchmark::DoNotOptimize(buffer[size - 1]);
        std::free(buffer);
        close(fd);
    }
    report_size(state);
}

void BM_OpenAndLoad(benchmark::State &state) {
    const std::string &path = database_path();
    for (auto _ : state) {
        OrvaneDatabase *db = Orvane_open_database(path.c_str());
        if (Orvane_select_access_mode(db, MemoryCache) != 0) state.SkipWithError("no image");
        Orvane_close_database(db);
    }
    report_size(state);
}

// The verification as a pass of its own: in FileIo, over a private copy of the file. A
// MemoryCache load verifies the image while it reads it (BM_OpenAndLoad includes it), and
// Orvane_verify_database then only tells what that pass found.
void BM_Verify(benchmark::State &state) {
    OrvaneDatabase *db = Orvane_open_database(database_path().c_str());
    Orvane_select_access_mode(db, FileIo);
    for (auto _ : state) {
        if (Orvane_verify_database(db, nullptr) != 0) state.SkipWithError("damaged");
    }
    Orvane_close_database(db);
    report_size(state);
}

// What the module does for OrvaneDBFile: open, load, verify.
void BM_OpenLoadAndVerify(benchmark::State &state) {
    const std::string &path = database_path();
    for (auto _ : state) {
        OrvaneDatabase *db = Orvane_open_database(path.c_str());
        Orvane_select_access_mode(db, MemoryCache);
        if (Orvane_verify_database(db, nullptr) != 0) state.SkipWithError("damaged");
        Orvane_close_database(db);
    }
    report_size(state);
}

BENCHMARK(BM_ReadWholeFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenAndLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenLoadAndVerify)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
