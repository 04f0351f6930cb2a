// The test tones, sample by sample: sweeps and their turning points, the three
// regimes of the square, the sawtooth with its pause, fixed-frequency types
// and the phase rules. Expected values are worked out here from the waveform
// definitions, in double precision where the source may round differently.

#include "dsp/calibrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/support/composite_values.h"

namespace {

using outtest::kRate;

// Drives the tone source one sample at a time and compares each sample, or the state left behind,
// with values worked from the waveform's definition. The source holds a pointer to its settings
// and carries phase, sweep frequency and sweep ratio from call to call. A call moves the phase on
// first and then forms the sample from the new phase, which is why the tests read state() after
// nextSample. Phase is counted in cycles, so one step is the frequency divided by the rate.
TEST(Calibrate, SweepsStartAt400HzAndTurnAtTheirBounds) {
    struct Case {
        std::int32_t type;
        float lower, upper;
        double secondsOneWay;
    };
    for (const Case c : {Case{11, 30.0f, 60'000.0f, 9.43}, Case{12, 10.0f, 80'000.0f, 13.97}}) {
        SCOPED_TRACE(c.type);
        CalibrateSettings settings{c.type, true, 1'234.0f};
        Calibrate source(&settings);
        source.nextSample(kRate);
        EXPECT_EQ(source.state().sweepFrequency, 400.0f);
        EXPECT_FLOAT_EQ(source.state().phase, 400.0f / kRate);

        // Record the samples at which the direction changes.
        std::vector<std::int64_t> turns;
        float highest = 0.0f, lowest = 1e9f;
        bool rising = true;
        // The sweep starts at 400 Hz, part of the way up, so its first leg is shorter than a full
        // pass. Running for 3.2 passes therefore leaves room for at least three turns.
        for (std::int64_t n = 1; n < static_cast<std::int64_t>(3.2 * c.secondsOneWay * kRate); ++n) {
            source.nextSample(kRate);
            const float f = source.state().sweepFrequency;
            highest = std::max(highest, f);
            lowest = std::min(lowest, f);
            if ((source.state().sweepRatio > 1.0f) != rising) {
                rising = !rising;
                turns.push_back(n);
            }
        }
        ASSERT_GE(turns.size(), 3u);
        for (std::size_t i = 1; i < turns.size(); ++i) {
            // Only the gaps between turns are timed. This leaves out the short first leg, which
            // would not match the one-way time.
            EXPECT_NEAR(static_cast<double>(turns[i] - turns[i - 1]) / kRate, c.secondsOneWay, 0.01 * c.secondsOneWay);
        }
        // This bounds the last step before a turn: at 192 kHz the 60,000 Hz sweep may overshoot by
        // 60,512 x 0.5 / 192,000, about 0.16 Hz. The direction changes only once the bound has
        // been passed, hence the strict comparisons with both bounds.
        const float growth = (c.upper + 512.0f) * 0.5f / kRate;
        EXPECT_GT(highest, c.upper);
        EXPECT_LE(highest, c.upper + growth);
        EXPECT_LT(lowest, c.lower);
        EXPECT_GT(lowest, c.lower * 0.999f);
    }
}

TEST(Calibrate, SquareHasThreeRegimes) {
    // Smooth edged below 384 Hz: flat at +32767 and -32768, half-sine edges.
    {
        CalibrateSettings settings{1, true, 383.9f};
        Calibrate source(&settings);
        float highest = -1e9f, lowest = 1e9f;
        for (int n = 0; n < 2'000; ++n) {
            const float before = source.state().phase;
            const float sample = source.nextSample(kRate);
            const float p = source.state().phase;
            highest = std::max(highest, sample);
            lowest = std::min(lowest, sample);
            const double pi20 = 20.0 * std::numbers::pi;
            double expected = p < 0.5f ? 32767.0 : -32768.0;
            // Each edge takes a fortieth of a cycle from zero to full level: at p = 0.025 the
            // argument is pi / 2 and the sine reaches 1. The falling edge spans 0.475 to 0.525 and
            // crosses zero at 0.5.
            if (p < 0.025f) expected = 32767.0 * std::sin(pi20 * p);
            else if (p > 0.475f && p < 0.525f) expected = 32767.0 * std::sin(pi20 * (0.5 - p));
            else if (p > 0.975f) expected = 32767.0 * std::sin(pi20 * (p - 1.0));
            ASSERT_NEAR(sample, expected, 0.05) << n << " from phase " << before;
        }
        EXPECT_EQ(highest, 32767.0f);
        EXPECT_EQ(lowest, -32768.0f);
    }
    // Band-limited from 384 Hz: the odd harmonics below half the rate, tapered,
    // near the zero crossings, within 2e-6 of full scale of the direct sum.
    for (const float hz : {384.0f, 1'000.0f, 4'799.0f}) {
        SCOPED_TRACE(hz);
        CalibrateSettings settings{1, true, hz};
        Calibrate source(&settings);
        // Both divisions truncate. At 384 Hz this gives 500 / 2 = 250, at 4,799 Hz 40 / 2 = 20.
        const int harmonics = static_cast<int>(static_cast<int>(kRate / hz) / 2);
        // The threshold on the sine says how far around a zero crossing the harmonic sum is used.
        // With 250 harmonics it is about 0.41, with 96 about 0.68, and with 20 the formula exceeds
        // 1 and is capped, so the sum then covers the whole cycle.
        const float threshold =
            std::min(1.0f, std::max(0.025f, 2.0f * (1.0f - std::log2(static_cast<float>(harmonics)) / 10.0f)));
        float highest = -1e9f, lowest = 1e9f;
        double worst = 0.0;
        for (int n = 0; n < 4'000; ++n) {
            const float sample = source.nextSample(kRate);
            highest = std::max(highest, sample);
            lowest = std::min(lowest, sample);
            const float theta = 6.28318530717958647692f * source.state().phase;
            const float s = std::sin(theta);
            double u = s < -threshold ? -1.0 : s > threshold ? 1.0 : s;
            if (std::fabs(s) <= threshold) {
                // The fundamental is already in u, so the sum starts at the third harmonic. For 20
                // harmonics j runs from 0 to 8, which covers harmonics 3 to 19, and the weights
                // fall from 0.9 to 0.1 before squaring.
                for (int j = 0; j < (harmonics - 2) / 2; ++j) {
                    double a = 1.0 - 2.0 * (j + 1) / harmonics;
                    if (harmonics <= 50) a *= a;
                    u += a * std::sin((2 * j + 3) * static_cast<double>(theta)) / (2 * j + 3);
                }
            }
            // The factor is 4 / pi, the fundamental of a unit square wave. It lifts the flat parts
            // above 1, so the clamp brings them to exactly full scale, and both extremes are 32767
            // in size, unlike the smooth-edged regime's -32768.
            const double expected = 32767.0 * std::clamp(1.2732395 * u, -1.0, 1.0);
            worst = std::max(worst, std::fabs(sample - expected));
        }
        EXPECT_LT(worst, 2e-6 * 32768.0);
        EXPECT_EQ(highest, 32767.0f);
        EXPECT_EQ(lowest, -32767.0f);
    }
    // A sine from 4800 Hz.
    {
        CalibrateSettings settings{1, true, 4'800.0f};
        Calibrate source(&settings);
        for (int n = 0; n < 500; ++n) {
            const float sample = source.nextSample(kRate);
            ASSERT_NEAR(sample, 32767.0 * std::sin(2.0 * std::numbers::pi * source.state().phase), 0.02);
        }
    }
}

TEST(Calibrate, SawtoothRestsThenRamps) {
    for (const std::int32_t type : {9, 10}) {
        SCOPED_TRACE(type);
        CalibrateSettings settings{type, true, 100.0f};
        Calibrate source(&settings);
        Calibrate twin(&settings);
        float highest = 0.0f, lowest = 0.0f;
        // At 100 Hz a cycle is 1,920 samples, so three whole cycles are covered.
        for (int n = 0; n < 1'920 * 3; ++n) {
            const float sample = source.nextSample(kRate);
            const float p = source.state().phase;
            if (p <= 0.1f) {
                ASSERT_EQ(sample, 0.0f) << n;
            } else if (p > 0.2f && p < 0.5f) {
                // The linear part: 1.0280299 x 32767 x 2 x (p - 0.1) / 0.9.
                ASSERT_NEAR(sample, 1.0280299 * 32767.0 * 2.0 * (p - 0.1) / 0.9, 0.1) << n;
            }
            highest = std::max(highest, sample);
            lowest = std::min(lowest, sample);
        }
        // Continued to p = 0.55, the straight ramp would reach 1.0280299 x 32767, about 33,685.
        // The lower peak expected here shows that the wave bends over before it turns.
        EXPECT_NEAR(highest, 32'387.0f, 2.0f);
        EXPECT_NEAR(lowest, -32'387.0f, 2.0f);
    }
    // With equal levels both span rules give the same wave.
    CalibrateSettings pause{9, true, 250.0f}, flat{10, true, 250.0f};
    Calibrate a(&pause), b(&flat);
    for (int n = 0; n < 2'000; ++n) {
        ASSERT_EQ(a.nextSample(kRate), b.nextSample(kRate)) << n;
    }
}

TEST(Calibrate, FixedFrequencyTypesIgnoreTheSetting) {
    struct Case {
        std::int32_t type;
        float hz;
    };
    // Types 3 to 8 carry their own frequency. Types 0 and 9 are the contrast, since they must
    // follow the 1,234 Hz setting.
    for (const Case c : {Case{3, 400.0f}, Case{4, 5'023.11f}, Case{5, 6'360.78f}, Case{6, 8'665.62f},
                         Case{7, 13'587.0f}, Case{8, 31'189.4f}, Case{0, 1'234.0f}, Case{9, 1'234.0f}}) {
        SCOPED_TRACE(c.type);
        CalibrateSettings settings{c.type, true, 1'234.0f};
        Calibrate source(&settings);
        source.nextSample(kRate);
        // From a fresh source the phase after one sample is exactly one step, so it reveals the
        // frequency in use without looking at the waveform.
        EXPECT_EQ(source.state().phase, c.hz / kRate);
    }
}

TEST(Calibrate, PhaseRules) {
    // Frequency 0: the phase stands still and every sample is the same.
    CalibrateSettings settings{0, true, 0.0f};
    Calibrate source(&settings);
    source.restore({0.3f, 400.0f, 1.0f});
    const float first = source.nextSample(kRate);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(source.nextSample(kRate), first);
    }
    // Exactly 1.0 stays; only a phase above 1.0 wraps.
    settings.frequency = 0.25f * kRate;
    source.restore({0.75f, 400.0f, 1.0f});
    source.nextSample(kRate);
    EXPECT_EQ(source.state().phase, 1.0f);
    source.nextSample(kRate);
    EXPECT_EQ(source.state().phase, 0.25f);

    // Reset restarts the sweep and keeps the phase.
    source.restore({0.5f, 12'345.0f, 0.99f});
    source.reset();
    EXPECT_EQ(source.state().phase, 0.5f);
    EXPECT_EQ(source.state().sweepFrequency, 400.0f);
    EXPECT_EQ(source.state().sweepRatio, 1.0f);
}

}  // namespace
