// An MMDB data record's offset -> the value id of its decoded fields: open addressing over
// one flat array, as it is asked once per network (millions of times) and a chained table
// misses the cache on each.
#ifndef ORVANE_BUILDER_RECORD_OFFSET_MAP_H
#define ORVANE_BUILDER_RECORD_OFFSET_MAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct OrvaneOffsetMap {
    std::vector<uint64_t> slots;  // (offset + 1) << 32 | id; 0 is empty
    size_t used = 0;
};

bool Orvane_offset_find(const OrvaneOffsetMap &map, uint32_t offset, uint32_t *id);
void Orvane_offset_put(OrvaneOffsetMap *map, uint32_t offset, uint32_t id);

#endif
