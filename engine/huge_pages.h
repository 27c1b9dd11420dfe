// Private anonymous memory that the kernel can back with transparent huge pages.
#ifndef ORVANE_ENGINE_HUGE_PAGES_H
#define ORVANE_ENGINE_HUGE_PAGES_H

#include <cstdint>

constexpr uint64_t ORVANE_HUGE_PAGE = uint64_t(2) << 20;

// length bytes (a multiple of ORVANE_HUGE_PAGE) of fresh memory from a huge page's boundary,
// asked for in huge pages (MADV_HUGEPAGE); MAP_FAILED when there is none. Freed with munmap.
void *Orvane_map_huge_pages(uint64_t length);

// length bytes of fresh memory: in huge pages as above where length is whole huge pages, else
// a plain mapping. MAP_FAILED when there is none.
void *Orvane_map_fresh_pages(uint64_t length);

#endif
