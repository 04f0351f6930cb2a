#include "codec/channel_predictor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/support/bit_patterns.h"
#include "codec/taper_table.h"

namespace {

using codectest::bitsOf;

TEST(TaperTable, RowsFollowTheHammingRule) {
    const auto& t = singleTaperTable();
    for (std::size_t c = 0; c < kTaperColumns; ++c) {
        EXPECT_EQ(t[0][c], 1.0f);
        for (std::size_t r = 0; r < kTaperRows; ++r) EXPECT_EQ(t[r][c], t[r][31 - c]) << r << " " << c;
        EXPECT_EQ(t[1][c], (c == 0 || c == 31) ? 0.08f : 1.0f);
    }
    EXPECT_EQ(t[2][0], 0.08f);
    EXPECT_EQ(t[2][1], 0.77f);
    EXPECT_EQ(t[2][2], 1.0f);
    const float row8[] = {0.08f, 0.119769f, 0.232200f, 0.397852f, 0.588083f, 0.77f, 0.912148f, 0.989948f};
    for (int c = 0; c < 8; ++c) EXPECT_NEAR(t[8][c], row8[c], 5e-7) << c;
    const float row4[] = {0.08f, 0.25319469f, 0.64235961f, 0.95444566f};
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(t[4][c], row4[c], 1e-7) << c;
    EXPECT_NEAR(t[16][15], 0.99764f, 5e-6);
    EXPECT_NEAR(doubleTaperTable()[3][1], 0.39785218258752419, 1e-15);
    EXPECT_NEAR(doubleTaperTable()[11][2], 0.15993016381464237, 1e-15);
}

// The tables come from the C library's cosine: a library whose cosine rounds
// differently changes decoded samples. The checksums (FNV-1a, 64 bits, over
// the little-endian bytes row after row) pin every byte; Python's math.cos on
// this machine gives the same.
TEST(TaperTable, BytesArePinned) {
    auto fnv = [](const void* data, std::size_t size) {
        std::uint64_t hash = 0xcbf29ce484222325ull;
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
        return hash;
    };
    static_assert(std::endian::native == std::endian::little);
    EXPECT_EQ(fnv(doubleTaperTable(), sizeof(TaperTable<double>)), 0xf1a646f8a70ab355ull);
    EXPECT_EQ(fnv(singleTaperTable(), sizeof(TaperTable<float>)), 0x7fc82053aeb02185ull);
}

TEST(PredictorBlock, StartsClearedWithItsConstants) {
    auto channel = std::make_unique<SingleChannelPredictor>();
    auto quad = std::make_unique<SingleQuadPredictor>();
    EXPECT_EQ(channel->clipLimit, 1.5f);
    EXPECT_EQ(channel->seedScale, 128);
    EXPECT_EQ(quad->clipLimit, 1.5f);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(channel->windowEntry(0)) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&channel->coefficients[0][0]) % 64, 0u);
    EXPECT_EQ(channel->taper[8][3], singleTaperTable()[8][3]);
    for (float v : channel->window) EXPECT_EQ(v, 0.0f);
}

TEST(ClampPrediction, MinimumThenMaximum) {
    EXPECT_EQ(clampPrediction(2.0f, 1.5f), 1.5f);
    EXPECT_EQ(clampPrediction(-2.5f, 1.5f), -1.5f);
    EXPECT_EQ(clampPrediction(0.25f, 1.5f), 0.25f);
    EXPECT_EQ(clampPrediction(std::numeric_limits<float>::quiet_NaN(), 1.5f), -1.5f);
    EXPECT_EQ(clampPrediction(std::numeric_limits<float>::infinity(), 1.5f), 1.5f);
}

TEST(ChannelPredictor, SilentHistoryGivesZeroCoefficients) {
    auto predictor = std::make_unique<SingleChannelPredictor>();
    auto history = std::make_unique<ChannelHistory<float>>();
    history->writeIndex = 12;
    history->count = 12;
    for (int i = 0; i < 700; ++i) {
        predictor->update(*history);
        for (std::size_t m = 1; m <= 11; ++m) {
            for (std::size_t j = 1; j <= m; ++j) ASSERT_EQ(predictor->coefficients[m][j], 0.0f);
        }
        history->writeIndex = (history->writeIndex + 1) % 320;
        ++history->count;
    }
    EXPECT_FALSE(history->rebuild);
    for (double s : history->lagSums) EXPECT_EQ(s, 0.0);
}

// The LCG of the peer: samples (x / 2^31 - 1) * scale in single precision.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() { return state = state * 1664525u + 1013904223u; }
    float sample(float scale) {
        const auto unit = static_cast<float>(static_cast<double>(next()) / 2147483648.0 - 1.0);
        return unit * scale;
    }
};

std::string runPeer(const std::string& args) { return codectest::runScript("predictor_peer.py", args); }

std::string hexLine(const float* values, int count) {
    std::string line;
    char word[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(word, sizeof word, "%s%08x", i ? " " : "", bitsOf(values[i]));
        line += word;
    }
    return line;
}

// Both forms of each update: the vector lanes the decoder runs and the
// portable one, which must give the same bits.
struct ChannelPath {
    const char* name;
    void (SingleChannelPredictor::*update)(ChannelHistory<float>&);
};
constexpr ChannelPath kChannelPaths[] = {{"vector", &SingleChannelPredictor::update},
                                         {"portable", &SingleChannelPredictor::updatePortable}};
struct QuadPath {
    const char* name;
    void (SingleQuadPredictor::*update)(ChannelHistory<float>&);
};
constexpr QuadPath kQuadPaths[] = {{"vector", &SingleQuadPredictor::update},
                                   {"portable", &SingleQuadPredictor::updatePortable}};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Coefficients after every update, bit for bit against the independent peer:
// through the filling phase, the first full window, the running sums and the
// ring's wrap, for quiet and loud histories.
TEST(ChannelPredictor, CoefficientsMatchTheReferenceBitForBit) {
    struct Run {
        std::uint32_t seed;
        int samples;
        float scale;
    };
    for (const Run run : {Run{7, 1400, 0.5f}, Run{99, 800, 1.5f}, Run{3, 400, 0.0001f}}) {
        char args[64];
        std::snprintf(args, sizeof args, "channel %u %d %.9g", run.seed, run.samples, run.scale);
        const std::vector<std::string> expected = linesOf(runPeer(args));
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(run.samples)) << args;
        for (const ChannelPath& path : kChannelPaths) {
            SCOPED_TRACE(path.name);
            auto predictor = std::make_unique<SingleChannelPredictor>();
            auto history = std::make_unique<ChannelHistory<float>>();
            Lcg rng{run.seed};
            for (int k = 0; k < 12; ++k) history->samples[k] = static_cast<float>(static_cast<int>(rng.next() >> 24) - 128) / 128.0f;
            history->writeIndex = 12;
            history->count = 12;
            for (int i = 0; i < run.samples; ++i) {
                ((*predictor).*path.update)(*history);
                ASSERT_EQ(hexLine(&predictor->coefficients[11][1], 11), expected[i]) << args << " update " << i;
                history->samples[history->writeIndex] = rng.sample(run.scale);
                history->writeIndex = (history->writeIndex + 1) % 320;
                ++history->count;
            }
        }
    }
}

TEST(QuadPredictor, CoefficientsMatchTheReferenceBitForBit) {
    const std::vector<std::string> expected = linesOf(runPeer("quad 11 600 0.75"));
    ASSERT_EQ(expected.size(), 600u);
    for (const QuadPath& path : kQuadPaths) {
        SCOPED_TRACE(path.name);
        auto predictor = std::make_unique<SingleQuadPredictor>();
        auto history = std::make_unique<ChannelHistory<float>>();
        history->writeIndex = 4;
        history->count = 4;
        Lcg rng{11};
        for (int i = 0; i < 600; ++i) {
            ((*predictor).*path.update)(*history);
            if (i == 0) {
                for (int j = 1; j <= 3; ++j) EXPECT_EQ(predictor->coefficients[3][j], 0.0f);
            }
            ASSERT_EQ(hexLine(&predictor->coefficients[3][1], 3), expected[i]) << "update " << i;
            history->samples[history->writeIndex] = rng.sample(0.75f);
            history->writeIndex = (history->writeIndex + 1) & 31;
            ++history->count;
        }
    }
}

// Histories the peer does not reach: products that overflow or vanish into
// subnormals, infinities and not-a-numbers in the ring, a count that wraps
// past 2^32 and a restart half way. The two forms run side by side on the same
// samples and must agree in every bit of every row and of the running sums.
TEST(ChannelPredictor, PortableAndVectorFormsAgreeOnExtremeHistories) {
    struct Case {
        const char* name;
        float scale;
        int special;               // every special-th sample is `value` (0: none)
        float value;
        std::uint32_t startCount;  // the history's count at the start
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"overflowing products", 3e19f, 0, 0.0f, 12},
        {"subnormal products", 1e-21f, 0, 0.0f, 12},
        {"subnormal samples", 1e-39f, 0, 0.0f, 12},
        {"an infinity now and then", 0.5f, 97, inf, 12},
        {"a not-a-number now and then", 0.5f, 131, nan, 12},
        {"count wrapping past 2^32", 0.5f, 0, 0.0f, 0xFFFFFF00u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto vector = std::make_unique<SingleChannelPredictor>();
        auto portable = std::make_unique<SingleChannelPredictor>();
        auto vectorQuad = std::make_unique<SingleQuadPredictor>();
        auto portableQuad = std::make_unique<SingleQuadPredictor>();
        auto history = std::make_unique<ChannelHistory<float>>();
        auto quadHistory = std::make_unique<ChannelHistory<float>>();
        Lcg rng{5};
        history->writeIndex = 12;
        history->count = c.startCount;
        quadHistory->writeIndex = 4;
        quadHistory->count = c.startCount;
        for (int i = 0; i < 1200; ++i) {
            if (i == 700) {  // the counts fall back as after a reset
                history->count = 12;
                history->rebuild = false;
                quadHistory->count = 4;
            }
            auto copy = std::make_unique<ChannelHistory<float>>(*history);
            vector->update(*history);
            portable->updatePortable(*copy);
            ASSERT_EQ(std::memcmp(vector->coefficients, portable->coefficients, sizeof vector->coefficients), 0)
                << "update " << i;
            ASSERT_EQ(history->rebuild, copy->rebuild) << "update " << i;
            ASSERT_EQ(std::memcmp(history->lagSums, copy->lagSums, sizeof history->lagSums), 0) << "update " << i;
            vectorQuad->update(*quadHistory);
            portableQuad->updatePortable(*quadHistory);
            ASSERT_EQ(std::memcmp(vectorQuad->coefficients, portableQuad->coefficients, sizeof vectorQuad->coefficients), 0)
                << "quad update " << i;

            const float x = c.special != 0 && i % c.special == c.special - 1 ? c.value : rng.sample(c.scale);
            history->samples[history->writeIndex] = x;
            history->writeIndex = (history->writeIndex + 1) % 320;
            ++history->count;
            quadHistory->samples[quadHistory->writeIndex] = x;
            quadHistory->writeIndex = (quadHistory->writeIndex + 1) & 31;
            ++quadHistory->count;
        }
    }
}

}  // namespace
