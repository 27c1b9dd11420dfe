/*
 * Keeps ids in a flat table whose length is a power of two, so a mask can wrap the index. Both
 * functions start at the offset's hashed slot and step on to its key or a zero slot. Put leaves at
 * least half the slots zero, and find relies on that to stop for an absent offset.
 */
#include "builder/record_offset_map.h"

#include <utility>

namespace {

size_t slot_of(const OrvaneOffsetMap &map, uint32_t offset) {
    return size_t((uint64_t(offset) * 0x9E3779B97F4A7C15u) >> 20) & (map.slots.size() - 1);
}

}  // namespace

bool Orvane_offset_find(const OrvaneOffsetMap &map, uint32_t offset, uint32_t *id) {
    if (map.slots.empty()) return false;
    // The added one keeps offset 0 with id 0 from looking like an empty slot.
    uint64_t key = uint64_t(offset) + 1;
    for (size_t i = slot_of(map, offset);; i = (i + 1) & (map.slots.size() - 1)) {
        uint64_t slot = map.slots[i];
        if (slot == 0) return false;
        if (slot >> 32 == key) {
            *id = uint32_t(slot);
            return true;
        }
    }
}

void Orvane_offset_put(OrvaneOffsetMap *map, uint32_t offset, uint32_t id) {
    if (2 * (map->used + 1) > map->slots.size()) {  // at most half full
        OrvaneOffsetMap bigger;
        bigger.slots.assign(map->slots.empty() ? 1024 : 2 * map->slots.size(), 0);
        for (uint64_t slot : map->slots) {
            // Entries are put in anew, as their slot depends on the table's length.
            if (slot != 0) Orvane_offset_put(&bigger, uint32_t((slot >> 32) - 1), uint32_t(slot));
        }
        *map = std::move(bigger);
    }
    uint64_t key = uint64_t(offset) + 1;
    size_t i = slot_of(*map, offset);
    while (map->slots[i] != 0 && map->slots[i] >> 32 != key) i = (i + 1) & (map->slots.size() - 1);
    if (map->slots[i] == 0) ++map->used;
    map->slots[i] = key << 32 | id;
}
