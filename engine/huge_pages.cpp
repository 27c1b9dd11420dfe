// The kernel backs with a huge page only an aligned 2 MiB inside a mapping. Not every kernel
// places a mapping of whole huge pages on such a boundary, so a mapping placed anywhere would
// keep its first and last stretches in small pages: one more huge page is reserved, and what
// lies before the boundary and after the length is given back.
#include "engine/huge_pages.h"

#include <sys/mman.h>

void *Orvane_map_huge_pages(uint64_t length) {
    uint64_t reserve = length + ORVANE_HUGE_PAGE;
    void *p = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return p;
    auto at = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = (at + ORVANE_HUGE_PAGE - 1) & ~uintptr_t(ORVANE_HUGE_PAGE - 1);
    if (aligned > at) munmap(p, aligned - at);
    if (aligned + length < at + reserve) {
        munmap(reinterpret_cast<void *>(aligned + length), at + reserve - (aligned + length));
    }
    // Without huge pages the memory works the same.
    madvise(reinterpret_cast<void *>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void *Orvane_map_fresh_pages(uint64_t length) {
    if (length % ORVANE_HUGE_PAGE == 0) return Orvane_map_huge_pages(length);
    return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}
