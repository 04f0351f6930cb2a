// The output tilt correction: when it is off it passes samples bit for bit,
// when on its response matches the two-stage shelf it is meant to be, the
// guard silences single bad samples without touching the state, and the two
// channels of a stereo stream never mix.

#include "dsp/tilt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/support/composite_values.h"

namespace {

using outtest::kRate;

std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> samples(count);
    for (float& s : samples) {
        s = value(engine);
    }
    return samples;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

double alphaFor(float rc) {
    const double interval = 1.0 / kRate;
    return interval / (interval + static_cast<double>(2.0f * std::fabs(rc)));
}

// |H| of the two stages at `hz`, H(z) = (1 - p(1 - f) / z) / (1 - p / z) each.
double shelfGain(float rc, double hz) {
    const double alpha = alphaFor(rc);
    const double pole = 1.0 - alpha;
    const double feed = rc >= 0 ? alpha : -alpha;
    const std::complex<double> zInverse = std::polar(1.0, -2.0 * std::numbers::pi * hz / kRate);
    const std::complex<double> stage = (1.0 - pole * (1.0 - feed) * zInverse) / (1.0 - pole * zInverse);
    return std::norm(stage);
}

// Amplitude of the `hz` component of `samples` over whole periods at the end.
double toneAmplitude(const std::vector<float>& samples, double hz, std::size_t count) {
    double in = 0.0, quadrature = 0.0;
    const std::size_t start = samples.size() - count;
    for (std::size_t i = start; i < samples.size(); ++i) {
        const double angle = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
        in += samples[i] * std::cos(angle);
        quadrature += samples[i] * std::sin(angle);
    }
    return 2.0 * std::hypot(in, quadrature) / static_cast<double>(count);
}

TEST(Tilt, OffPassesEverySampleBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> input = noise(4096, 1);
    input[7] = -0.0f;
    input[8] = std::numeric_limits<float>::denorm_min();
    input[9] = 4e9f;
    for (const float rc : {5.0f, -5.0f, 4.5001f, -4.6f, 1e30f, inf, -inf, nan}) {
        SCOPED_TRACE(rc);
        Tilt tilt(kRate, 0.5f);
        std::vector<float> warmUp = noise(1000, 2);
        tilt.apply(warmUp.data(), 1000, 1);
        tilt.followRc(rc);
        EXPECT_EQ(tilt.pole(), 0.0);
        EXPECT_EQ(tilt.feed(), 0.0);
        std::vector<float> output = input;
        tilt.apply(output.data(), 4096, 1);
        EXPECT_TRUE(sameBits(output, input));
    }
}

TEST(Tilt, ConstructionAndResetValues) {
    Tilt tilt(kRate, 4.5f);
    EXPECT_EQ(tilt.sampleRate, kRate);
    EXPECT_EQ(tilt.rc(), 4.5f);
    EXPECT_DOUBLE_EQ(tilt.pole(), 1.0 - alphaFor(4.5f));
    EXPECT_DOUBLE_EQ(tilt.feed(), alphaFor(4.5f));
    Tilt negative(kRate, -0.25f);
    EXPECT_DOUBLE_EQ(negative.feed(), -alphaFor(-0.25f));

    // Reset forgets the state and the RC but keeps the coefficients, so the
    // next block with an RC other than 5.0 recomputes them.
    std::vector<float> block(256, 1.0f);
    tilt.apply(block.data(), 256, 1);
    tilt.reset();
    EXPECT_EQ(tilt.rc(), 5.0f);
    EXPECT_DOUBLE_EQ(tilt.pole(), 1.0 - alphaFor(4.5f));
    Tilt fresh(kRate, 4.5f);
    std::vector<float> afterReset = noise(512, 3), freshOutput = afterReset;
    tilt.apply(afterReset.data(), 512, 1);
    fresh.apply(freshOutput.data(), 512, 1);
    EXPECT_TRUE(sameBits(afterReset, freshOutput));
    tilt.followRc(5.0f);
    EXPECT_DOUBLE_EQ(tilt.pole(), 1.0 - alphaFor(4.5f));
}

TEST(Tilt, ConstantInputSettlesAtTheShelfGain) {
    // A short time constant lets the shelf settle within a few thousand samples.
    for (const float rc : {0.001f, -0.001f}) {
        SCOPED_TRACE(rc);
        const double alpha = alphaFor(rc);
        const double expected = rc > 0 ? (2.0 - alpha) * (2.0 - alpha) : alpha * alpha;
        Tilt tilt(kRate, rc);
        std::vector<float> block(40'000, 1.0f);
        tilt.apply(block.data(), static_cast<std::int32_t>(block.size()), 1);
        EXPECT_NEAR(block.back(), expected, 1e-5 * expected);
    }
}

TEST(Tilt, ToneGainFollowsTheTwoStageShelf) {
    struct Case {
        float rc;
        double hz;
    };
    for (const Case c : {Case{4.5f, 1000.0}, Case{0.05f, 1000.0}, Case{0.001f, 50.0}, Case{-0.002f, 200.0},
                         Case{0.001f, 20'000.0}}) {
        SCOPED_TRACE(testing::Message() << c.rc << " s at " << c.hz << " Hz");
        Tilt tilt(kRate, c.rc);
        std::vector<float> tone(192'000 * 2);
        for (std::size_t i = 0; i < tone.size(); ++i) {
            tone[i] = static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * c.hz * static_cast<double>(i) / kRate));
        }
        // Blocks of 1024, as a sound card delivers them: the state carries over.
        for (std::size_t at = 0; at < tone.size(); at += 1024) {
            tilt.apply(tone.data() + at, 1024, 1);
        }
        const double gain = toneAmplitude(tone, c.hz, 192'000) / 0.5;
        EXPECT_NEAR(20.0 * std::log10(gain), 20.0 * std::log10(shelfGain(c.rc, c.hz)), 0.001);
        if (c.rc == 4.5f) {
            EXPECT_NEAR(20.0 * std::log10(gain), 0.0, 0.001);
        }
    }
}

TEST(Tilt, GuardSilencesBadSamplesAndKeepsTheState) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> clean = noise(2000, 4);
    Tilt reference(kRate, 0.01f);
    std::vector<float> expected = clean;
    reference.apply(expected.data(), 2000, 1);

    for (const float bad : {nan, 4.1e9f, -4.1e9f, inf, -inf}) {
        SCOPED_TRACE(bad);
        // The bad sample goes in between samples 999 and 1000 of the clean run.
        std::vector<float> input(clean.begin(), clean.begin() + 1000);
        input.push_back(bad);
        input.insert(input.end(), clean.begin() + 1000, clean.end());
        Tilt tilt(kRate, 0.01f);
        tilt.apply(input.data(), 2001, 1);
        EXPECT_EQ(input[1000], 0.0f);
        input.erase(input.begin() + 1000);
        EXPECT_TRUE(sameBits(input, expected));
    }

    // The limit itself passes the guard and is filtered.
    for (const float edge : {4e9f, -4e9f}) {
        Tilt tilt(kRate, 0.01f);
        std::vector<float> block{edge, edge};
        tilt.apply(block.data(), 2, 1);
        EXPECT_EQ(block[0], edge);
        EXPECT_NE(block[1], 0.0f);
        EXPECT_GT(block[1] / edge, 1.0f);
    }
}

TEST(Tilt, StereoChannelsKeepTheirOwnState) {
    const std::vector<float> left = noise(3000, 5), right = noise(3000, 6);
    std::vector<float> interleaved(6000);
    for (std::size_t i = 0; i < 3000; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    Tilt stereo(kRate, -0.3f);
    // Uneven blocks, down to single frames.
    std::size_t frame = 0;
    for (const std::size_t count : {1u, 1u, 7u, 991u, 2000u}) {
        stereo.apply(interleaved.data() + 2 * frame, static_cast<std::int32_t>(count), 2);
        frame += count;
    }
    Tilt monoLeft(kRate, -0.3f), monoRight(kRate, -0.3f);
    std::vector<float> expectedLeft = left, expectedRight = right;
    monoLeft.apply(expectedLeft.data(), 3000, 1);
    monoRight.apply(expectedRight.data(), 3000, 1);
    for (std::size_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(interleaved[2 * i], expectedLeft[i]) << i;
        ASSERT_EQ(interleaved[2 * i + 1], expectedRight[i]) << i;
    }
}

TEST(Tilt, ChangedRcTakesEffectWithTheStateCarriedOver) {
    Tilt tilt(kRate, 0.01f);
    std::vector<float> first = noise(500, 7);
    tilt.apply(first.data(), 500, 1);
    tilt.followRc(-0.02f);
    EXPECT_DOUBLE_EQ(tilt.feed(), -alphaFor(-0.02f));
    // The stage state after the first block continues under the new
    // coefficients: a zero input then yields the decaying state, not silence.
    std::vector<float> silence(4, 0.0f);
    tilt.apply(silence.data(), 4, 1);
    EXPECT_NE(silence[0], 0.0f);
}

}  // namespace
