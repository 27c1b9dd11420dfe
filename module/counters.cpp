// The lookup counters: striped relaxed atomics, in a segment shared by the generation's
// processes when one can be had.
#include "module/counters.h"

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <new>

// clang-format off
#include "apr_shm.h"
// clang-format on

namespace {

constexpr unsigned kStripes = 64;

// One cache line per stripe, so that two CPUs counting at once do not fight over a line.
struct alignas(64) Stripe {
    uint64_t outcomes[OrvaneOutcomeCount];
    uint64_t nanoseconds;
};

// Counts made before any segment exists, or when none can be had: this process alone.
Stripe local_stripes[kStripes];

// Set in the parent while configuring, before any child or request thread exists; read
// afterwards. Children inherit both the pointer and the mapping it points into.
Stripe *stripes = local_stripes;
bool stripes_shared = false;

apr_status_t forget_segment(void *) {
    stripes = local_stripes;
    stripes_shared = false;
    return APR_SUCCESS;
}

void add(uint64_t &counter, uint64_t amount) {
    std::atomic_ref<uint64_t>(counter).fetch_add(amount, std::memory_order_relaxed);
}

uint64_t load(uint64_t &counter) {
    return std::atomic_ref<uint64_t>(counter).load(std::memory_order_relaxed);
}

}  // namespace

int Orvane_counters_create(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *) {
    apr_shm_t *segment = nullptr;
    // Anonymous: nothing is left in the file system, and only this server's processes,
    // which inherit the mapping, can reach it. APR keeps its own header in front of the
    // base address, so the stripes start at the next line boundary.
    if (apr_shm_create(&segment, sizeof(Stripe) * (kStripes + 1), nullptr, pconf) != APR_SUCCESS) {
        forget_segment(nullptr);
        return OK;
    }
    auto base = reinterpret_cast<uintptr_t>(apr_shm_baseaddr_get(segment));
    auto *shared =
        reinterpret_cast<Stripe *>((base + alignof(Stripe) - 1) & ~uintptr_t(alignof(Stripe) - 1));
    for (unsigned i = 0; i < kStripes; ++i) new (&shared[i]) Stripe{};
    stripes = shared;
    stripes_shared = true;
    // Registered after the segment's own cleanup, so it runs first: no pointer outlives the
    // mapping when the configuration ends.
    apr_pool_cleanup_register(pconf, nullptr, forget_segment, apr_pool_cleanup_null);
    return OK;
}

uint64_t Orvane_counter_clock() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

void Orvane_count_lookup(OrvaneLookupOutcome outcome, uint64_t nanoseconds) {
    int cpu = sched_getcpu();
    Stripe &stripe = stripes[unsigned(cpu < 0 ? 0 : cpu) % kStripes];
    add(stripe.outcomes[outcome], 1);
    add(stripe.nanoseconds, nanoseconds);
}

OrvaneCounterTotals Orvane_counters_read() {
    OrvaneCounterTotals totals{};
    for (unsigned i = 0; i < kStripes; ++i) {
        for (int o = 0; o < OrvaneOutcomeCount; ++o) {
            uint64_t n = load(stripes[i].outcomes[o]);
            totals.outcomes[o] += n;
            totals.lookups += n;
        }
        totals.nanoseconds += load(stripes[i].nanoseconds);
    }
    totals.shared = stripes_shared;
    return totals;
}
