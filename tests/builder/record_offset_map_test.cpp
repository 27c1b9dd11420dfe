// The map from an MMDB record's offset to its value id: every offset put is found with its
// last id through the growths of the table, offsets never put are not, and 0 and the
// highest offsets are keys like any other (the slot word keeps 0 for empty).
#include "builder/record_offset_map.h"

#include <gtest/gtest.h>

namespace {

uint32_t offset_of(uint32_t i) {
    return i * 2654435761u;  // spread over the whole 32 bits, distinct for these i
}

TEST(RecordOffsetMap, FindsWhatWasPutThroughGrowth) {
    OrvaneOffsetMap map;
    uint32_t id;
    EXPECT_FALSE(Orvane_offset_find(map, 0, &id));
    const uint32_t count = 5000;  // grows the table past its first 1024 slots several times
    for (uint32_t i = 0; i < count; ++i) Orvane_offset_put(&map, offset_of(i), i);
    Orvane_offset_put(&map, UINT32_MAX - 1, 7);
    EXPECT_EQ(map.used, count + 1);
    EXPECT_LE(2 * map.used, map.slots.size());
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_TRUE(Orvane_offset_find(map, offset_of(i), &id)) << i;
        EXPECT_EQ(id, i);
    }
    ASSERT_TRUE(Orvane_offset_find(map, UINT32_MAX - 1, &id));
    EXPECT_EQ(id, 7u);
    for (uint32_t i = count; i < count + 100; ++i) {
        EXPECT_FALSE(Orvane_offset_find(map, offset_of(i), &id)) << i;
    }
}

TEST(RecordOffsetMap, PuttingAnOffsetAgainTakesTheNewId) {
    OrvaneOffsetMap map;
    Orvane_offset_put(&map, 0, 1);
    Orvane_offset_put(&map, 0, 2);
    uint32_t id = 0;
    ASSERT_TRUE(Orvane_offset_find(map, 0, &id));
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(map.used, 1u);
}

}  // namespace
