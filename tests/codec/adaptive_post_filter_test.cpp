#include "codec/adaptive_post_filter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(AdaptivePostFilter, ConstantsAreTheSinglePrecisionEvaluations) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(postFilterLevelWeight), 0x3C23D700u);
    EXPECT_EQ(postFilterLevelWeight, 1.0f - 0.99f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(postFilterRatioScale), 0x3FE8BA2Eu);
    EXPECT_EQ(postFilterRatioScale, 1.0f / 0.55f);
}

TEST(AdaptivePostFilter, SilencePassesAndFirstSampleIsUnchanged) {
    AdaptivePostFilter filter;
    std::vector<float> silence(100, 0.0f);
    filter.process(silence.data(), 100);
    for (float v : silence) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(filter.highLevel, 0.0f);
    EXPECT_EQ(filter.bandLevel, 0.0f);

    AdaptivePostFilter fresh;
    float x = 0.3f;
    fresh.process(&x, 1);
    EXPECT_EQ(x, 0.3f);
    EXPECT_EQ(fresh.lastInput, 0.3f);
}

// The divisor at the two ends of its range, seen through one sample.
TEST(AdaptivePostFilter, DivisorFollowsTheLevelRatio) {
    struct Case {
        float high, band, divisor;
    };
    for (const Case c : {Case{1.0f, 1.0f, 0.93552542f}, Case{1.0f, 0.001f, 0.33191609f}, Case{1.0f, 0.0f, 0.33191609f},
                         Case{0.5f, 1.0f, 1.0f}}) {
        AdaptivePostFilter filter;
        filter.highLevel = c.high;
        filter.bandLevel = c.band;
        filter.lastInput = 0.0f;
        float x = 0.5f;
        filter.process(&x, 1);
        EXPECT_NEAR(0.5f / x, c.divisor, 2e-7) << c.high << " " << c.band;
    }
}

TEST(AdaptivePostFilter, OneCallEqualsTwoCalls) {
    std::vector<float> block(600);
    std::uint32_t state = 1;
    for (float& v : block) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        if ((state >> 3) % 3 == 0) v *= 0.01f;  // vary the spectrum a little
    }
    std::vector<float> whole = block, split = block;
    AdaptivePostFilter a, b;
    a.process(whole.data(), 600);
    b.process(split.data(), 250);
    b.process(split.data() + 250, 350);
    EXPECT_EQ(whole, split);
    EXPECT_NE(whole, block);  // the filter did act on this block
    // A count of 0 changes nothing but runs the guard.
    b.bandLevel = kNaN;
    b.process(nullptr, 0);
    EXPECT_EQ(b.bandLevel, 0.0f);
}

TEST(AdaptivePostFilter, GuardClearsRunAwayState) {
    AdaptivePostFilter filter;
    filter.highLevel = 5e27f;
    filter.bandLevel = kNaN;
    filter.lastInput = -3.95e27f;
    filter.bandPass.outputs[2] = 3.95e27;
    filter.bandPass.outputs[3] = -4.5e27;
    filter.highPass.inputs[0] = std::numeric_limits<double>::quiet_NaN();
    filter.process(nullptr, 0);
    EXPECT_EQ(filter.highLevel, 0.0f);
    EXPECT_EQ(filter.bandLevel, 0.0f);
    EXPECT_EQ(filter.lastInput, -3.9e27f);
    EXPECT_EQ(filter.bandPass.outputs[2], 3.95e27);
    EXPECT_EQ(filter.bandPass.outputs[3], 0.0);
    EXPECT_EQ(filter.highPass.inputs[0], 0.0);
}

TEST(AdaptivePostFilter, NaNAndInfinityDoNotLastBeyondTheNextSamples) {
    std::vector<float> block = {0.1f, kNaN, 0.2f, 0.3f, 0.25f};
    AdaptivePostFilter filter;
    filter.process(block.data(), 5);
    EXPECT_TRUE(std::isnan(block[1]));
    EXPECT_TRUE(std::isnan(block[2]));
    EXPECT_FALSE(std::isnan(block[3]));
    EXPECT_FALSE(std::isnan(block[4]));
    EXPECT_EQ(filter.highLevel, 1.0f);
    EXPECT_EQ(filter.bandLevel, 1.0f);
    // From the sample after the NaN the divisor is the both-levels-at-one value.
    EXPECT_NEAR((block[4] - 0.3f) / (0.25f - 0.3f), 1.0f / 0.93552542f, 1e-5);
    float next = 0.0f;
    filter.process(&next, 1);
    EXPECT_TRUE(std::isfinite(next));
    for (double v : filter.bandPass.outputs) EXPECT_FALSE(std::isnan(v));

    std::vector<float> inf = {0.1f, 0.2f, kInf};
    AdaptivePostFilter g;
    g.process(inf.data(), 3);
    EXPECT_TRUE(std::isinf(inf[2]));
    g.process(nullptr, 0);
    EXPECT_EQ(g.lastInput, 0.0f);
}

}  // namespace
