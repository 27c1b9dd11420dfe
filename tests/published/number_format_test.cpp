// The module writes latitude, longitude and elevation itself rather than through snprintf;
// every text must be the one "%f" writes for the float widened to double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "published/published_variables.h"

namespace {

std::string printf_f(float value) {
    char text[ORVANE_NUMBER_BUFFER];
    std::snprintf(text, sizeof text, "%f", double(value));
    return text;
}

std::string ours(float value) {
    char buffer[ORVANE_NUMBER_BUFFER];
    return Orvane_format_number(value, buffer);
}

float from_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(NumberFormat, ChosenValuesMatchPrintf) {
    const float cases[] = {
        0.0f,
        -0.0f,
        51.5f,
        -33.8688f,
        151.2093f,
        180.0f,
        -180.0f,
        90.0f,
        8848.0f,
        -400.5f,
        // Exact halves of a millionth round to even, and the values just beside them.
        0.0000005f,
        0.0000015f,
        0.0000025f,
        1.0000005f,
        2.5e-7f,
        7.5e-7f,
        std::nextafter(0.0000005f, 1.0f),
        std::nextafter(0.0000005f, 0.0f),
        0.9999995f,
        0.99999994f,
        9.9999995f,
        999999.94f,
        1e-7f,
        -1e-7f,
        -4e-7f,
        -6e-7f,
        1e-30f,
        -1e-30f,
        std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(),
        // At and past the edge where the fast path hands over to snprintf.
        2147483520.0f,
        -2147483520.0f,
        2147483648.0f,
        16777217.0f,
        8388607.5f,
        std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(),
    };
    for (float value : cases) EXPECT_EQ(ours(value), printf_f(value)) << value;
}

TEST(NumberFormat, RandomFloatsMatchPrintf) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> degrees(-180.0f, 180.0f);
    std::uniform_real_distribution<float> small(-0.001f, 0.001f);
    for (int i = 0; i < 300000; ++i) {
        float values[] = {degrees(rng), small(rng), from_bits(rng())};
        for (float value : values) {
            ASSERT_EQ(ours(value), printf_f(value)) << std::hexfloat << value;
        }
    }
}

}  // namespace
