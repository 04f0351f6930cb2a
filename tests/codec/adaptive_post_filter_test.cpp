#include "codec/adaptive_post_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_test_support.h"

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

// Against an independent reference written from the filter's definition
// (post_filter_peer.py): every output sample and the end state, bit for bit,
// over blocks that keep the level ratio below 1, drive it far above, carry a
// not-a-number and an infinity, and follow states that the guard must clear.
TEST(AdaptivePostFilter, MatchesTheIndependentReferenceBitForBit) {
    auto hex = [](auto value) {
        char text[20];
        if constexpr (sizeof value == 4) {
            std::snprintf(text, sizeof text, "%08x", std::bit_cast<std::uint32_t>(value));
        } else {
            std::snprintf(text, sizeof text, "%016llx",
                          static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
        }
        return std::string(text);
    };
    auto stateLine = [&](const AdaptivePostFilter& f) {
        std::ostringstream line;
        line << "state " << hex(f.lastInput) << ' ' << hex(f.highLevel) << ' ' << hex(f.bandLevel);
        for (const FilterHistory* h : {&f.bandPass, &f.highPass}) {
            for (double v : h->inputs) line << ' ' << hex(v);
            for (double v : h->outputs) line << ' ' << hex(v);
        }
        return line.str();
    };

    std::mt19937 rng(2031);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const double pi = 3.14159265358979323846;
    std::vector<std::vector<float>> blocks;
    // Tones in the band-pass range at programme levels: the ratio stays low.
    for (int b = 0; b < 6; ++b) {
        std::vector<float> block(408);
        for (std::size_t i = 0; i < block.size(); ++i) {
            const double t = static_cast<double>(b * 408 + i) / 38400.0;
            block[i] = static_cast<float>(0.4 * std::sin(2 * pi * 700 * t) + 0.2 * std::sin(2 * pi * 1900 * t)) +
                       0.01f * noise(rng);
        }
        blocks.push_back(block);
    }
    // Content above the band: the ratio climbs and the divisor falls.
    for (int b = 0; b < 6; ++b) {
        std::vector<float> block(2048);
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = (i % 2 ? 0.3f : -0.3f) * (1.0f + 0.1f * noise(rng)) + 0.05f * noise(rng);
        }
        blocks.push_back(block);
    }
    // Mixed levels up to the clamp, an empty block, a single sample.
    for (int b = 0; b < 4; ++b) {
        std::vector<float> block(1000);
        for (float& v : block) v = std::clamp(0.5f * noise(rng), -1.5f, 1.5f);
        blocks.push_back(block);
    }
    blocks.push_back({});
    blocks.push_back({0.25f});
    // A not-a-number, then an infinity that ends its block.
    std::vector<float> odd(300);
    for (float& v : odd) v = 0.2f * noise(rng);
    odd[100] = kNaN;
    blocks.push_back(odd);
    odd[100] = 0.1f;
    odd.back() = kInf;
    blocks.push_back(odd);
    blocks.push_back(blocks[3]);

    // The states set before some blocks: values the guard clears, floors or keeps.
    std::map<std::size_t, AdaptivePostFilter> states;
    AdaptivePostFilter runaway;
    runaway.highLevel = 5e27f;
    runaway.bandLevel = kNaN;
    runaway.lastInput = -3.95e27f;
    runaway.bandPass.inputs[1] = std::numeric_limits<double>::quiet_NaN();
    runaway.bandPass.outputs[2] = -3.95e27;
    runaway.bandPass.outputs[3] = 3.95e27;
    runaway.highPass.outputs[1] = 5e27;
    states[7] = runaway;
    AdaptivePostFilter loud;
    loud.highLevel = 1.0f;
    loud.bandLevel = 0.0005f;
    loud.lastInput = 0.75f;
    states[14] = loud;

    AdaptivePostFilter filter;
    std::string commands;
    std::vector<std::vector<float>> ours;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (states.count(b)) {
            filter = states[b];
            commands += stateLine(filter);
            commands += '\n';
        }
        std::ostringstream line;
        line << "block";
        for (float v : blocks[b]) line << ' ' << hex(v);
        commands += line.str();
        commands += '\n';
        std::vector<float> out = blocks[b];
        filter.process(out.data(), static_cast<std::uint32_t>(out.size()));
        ours.push_back(out);
    }
    commands += "dump\n";

    char path[] = "/tmp/post_filter_peer_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    ::close(fd);
    const std::string command =
        std::string(QX_PYTHON) + " " + QX_TESTS_DIR + "/codec/post_filter_peer.py < " + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    const std::vector<std::string> lines = codectest::pipeLines(pipe);
    ::unlink(path);

    ASSERT_EQ(lines.size(), blocks.size() + 1);
    int mismatches = 0;
    for (std::size_t b = 0; b < blocks.size() && mismatches < 10; ++b) {
        std::istringstream in(lines[b]);
        std::string word;
        in >> word;
        ASSERT_EQ(word, "block");
        for (std::size_t i = 0; i < ours[b].size(); ++i) {
            ASSERT_TRUE(in >> word) << "block " << b;
            if (word != hex(ours[b][i])) {
                ++mismatches;
                ADD_FAILURE() << "block " << b << " sample " << i << ": ours " << hex(ours[b][i]) << ", reference "
                              << word;
                break;
            }
        }
    }
    EXPECT_EQ(lines.back(), stateLine(filter));
}

}  // namespace
