// Many threads looking up one database at once, with no lock of their own.
#include <gtest/gtest.h>

#include <thread>

#include "tests/engine/sample_database.h"

namespace {

// The parameter is the access mode, so the whole run happens once on a database read through
// FileIo and once through MemoryCache.
class ConcurrentLookups : public ::testing::TestWithParam<AccessMode> {};

TEST_P(ConcurrentLookups, EveryAnswerIsRight) {
    const uint8_t type = 26;
    Database db = open_in_mode(write_sample("threads.bin", type, {true, true}), GetParam());
    ASSERT_NE(db, nullptr);
    constexpr int threads = 8, rounds = 100;
    // One slot per thread, sized before any thread starts: each thread writes only its own string,
    // so the slots need no lock.
    std::vector<std::string> first_error(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is shared by
        // reference and must outlive the threads.
        pool.emplace_back([&, t] {
            for (int round = 0; round < rounds && first_error[t].empty(); ++round) {
                // Each thread walks the list from its own place, so neighbours differ.
                for (size_t i = 0; i < sample_lookups.size(); ++i) {
                    // At i = 0, thread 2 takes entry 10, modulo the list's size.
                    const SampleLookup &l = sample_lookups[(i + t * 5) % sample_lookups.size()];
                    Result r(Orvane_lookup_all(db.get(), l.address));
                    std::string why = check_answer(r.get(), type, l.dual);
                    if (why.empty()) why = compare_view(db.get(), l.address, ORVANE_ALL_FIELDS);
                    if (!why.empty()) {
                        first_error[t] = std::string(l.address) + ": " + why;
                        // This leaves only the inner loop; the filled slot then stops the rounds,
                        // keeping the first error.
                        break;
                    }
                }
            }
        });
    }
    // Joining first makes the slots readable here without a race.
    for (std::thread &t : pool) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(first_error[t], "") << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(BothModes, ConcurrentLookups, ::testing::Values(FileIo, MemoryCache),
                         [](const auto &info) {
                             return std::string(info.param == FileIo ? "FileIo" : "MemoryCache");
                         });

}  // namespace
