// The stages of a modulator frame on their own: composite sum, pilot ramp,
// RDS shaping, band filter, quantisation-cell refinement and its shrink.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aligned.h"
#include "platform/real_fft.h"
#include "player/band_limit_stage.h"
#include "player/composite_mix.h"
#include "dsp/modulator_window_tables.h"
#include "player/rds_shaping_filter.h"
#include "player/support/player_values.h"
#include "dsp/band_gain_kernel.h"
#include "runtime/cpu_probe.h"
#include "runtime/instance_config.h"

// Feeds the stages inputs whose results can be worked out independently: single impulses, tones on
// one exact bin, single spectral bins, and noise checked against a second calculation. The access
// struct runs the refinement without the rest of the band filter and exposes the stage's own
// buffers, which the next refinement overwrites, so a test that needs two results copies the
// first. The shrink kernels are called directly, and their vector forms are measured against the
// portable one. The fixture prepares the transforms and probes the processor before the first
// test, since the tests rely on both.
struct SpectralGainStageTestAccess {
    // The refinement alone, on the plane's spectrum as the filter hands it over.
    static void refine(SpectralGainStage& s, float* plane, float* intervals, float a, float b, float c) {
        // The transform runs in place, so the caller's plane holds a spectrum afterwards and no
        // longer its samples. Tests that need the signal again pass a copy.
        platform::RealFft::forward(s.fftOrder(), plane, s.fftWorkBuffer());
        s.refine(plane, intervals, a, b, c);
    }
    // After a refinement this buffer holds the floors that pass 0 of the shrink left, as pairs of
    // equal floats for each bin.
    static const float* planeSpectrum(const SpectralGainStage& s) { return s.planeSpectrum_.get(); }
    static const float* projected(const SpectralGainStage& s) { return s.projectedFrame_.get(); }
};

namespace {

using playertest::kTwoPi;
using StageAccess = SpectralGainStageTestAccess;

class FrameStages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        platform::RealFft::prepare();
        probeProcessor();
    }
};

// The spare floats leave room for transforms in place: n samples become n / 2 + 1 complex bins,
// which take n + 2 floats.
std::vector<float> frame(std::size_t n, float value = 0.0f) { return std::vector<float>(n + 32, value); }

// ------------------------------------------------------------ composite sum

TEST_F(FrameStages, CompositeSumIdentities) {
    constexpr std::uint32_t n = 64;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    std::vector<float> x(n), p19(n), p38(n), p38q(n), p57(n), envelope(n), rds(n), composite(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        x[i] = any(random);
        p19[i] = any(random), p38[i] = any(random), p38q[i] = any(random), p57[i] = any(random);
    }
    std::vector<float> minusX(n), zero(n, 0.0f);
    std::transform(x.begin(), x.end(), minusX.begin(), [](float v) { return -v; });
    auto mixed = [&](const std::vector<float>& c1, const std::vector<float>& e, const std::vector<float>& r) {
        // The RDS buffer is both input and output of the mix, which leaves pilot plus RDS in it,
        // so it is filled afresh for each call.
        rds = r;
        composite_mix::mix({x.data(), c1.data(), zero.data(), p19.data(), p38.data(), p38q.data(), p57.data(),
                            e.data(), rds.data(), composite.data()},
                           n);
        return composite;
    };
    // Equal channels: mono alone, exactly; opposite channels: the difference
    // alone on its carrier, exactly.
    EXPECT_EQ(mixed(x, zero, zero), x);
    // With the second channel at −x the half sum (x − x) / 2 is 0 and the half difference (x + x)
    // / 2 is x, so only the 38 kHz product is left.
    const auto stereo = mixed(minusX, zero, zero);
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(stereo[i], x[i] * p38[i]) << i;
    // Pilot and RDS come back apart as well as in the sum.
    std::vector<float> e(n, 0.09f), r(n);
    for (std::uint32_t i = 0; i < n; ++i) r[i] = any(random);
    const auto full = mixed(x, e, r);
    for (std::uint32_t i = 0; i < n; ++i) {
        // The expected value adds pilot and RDS first and the programme after them, in single
        // precision. The exact comparisons hold only while the mix rounds in the same way, so
        // regrouping its sums can break them.
        const float pr = 0.09f * p19[i] + r[i] * p57[i];
        EXPECT_EQ(rds[i], pr) << i;
        EXPECT_EQ(full[i], x[i] + pr) << i;
    }
}

TEST_F(FrameStages, PilotEnvelopeRampsOverTheFrameThatSeesTheSwitch) {
    struct Case {
        const char* name;
        std::uint32_t n;
        bool on, wasOn;
        float level;
        std::uint32_t lastRamp;  // on: the last sample below the level; off: the last one at it
    };
    // The last ramp sample follows from level times n: 0.09 · 8192 = 737.28, so sample 737 is
    // still below the level. Switching off mirrors this, as 8192 − 7455 = 737 makes 7454 the last
    // sample at the level.
    const Case cases[] = {
        {"0.09 on, Quendrix+", 8192, true, false, 0.09f, 737},
        {"0.09 off, Quendrix+", 8192, false, true, 0.09f, 7454},
        {"0.09 on, normal", 1024, true, false, 0.09f, 92},
        {"0.09 off, normal", 1024, false, true, 0.09f, 931},
        {"0.18 on, normal", 1024, true, false, 0.18f, 184},
        {"0.18 off, normal", 1024, false, true, 0.18f, 839},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> e(c.n);
        composite_mix::fillPilotEnvelope(e.data(), c.n, c.on, c.wasOn, c.level);
        const float step = 1.0f / static_cast<float>(c.n);
        for (std::uint32_t i = 0; i < c.n; ++i) {
            // Switching on climbs from 0 in steps of 1 / n, and switching off comes down to 1 / n
            // at the last sample. The envelope is the smaller of this ramp and the level, so a
            // lower level is reached sooner and left later.
            const float ramp = static_cast<float>(c.on ? i : c.n - i) * step;
            const bool onRamp = c.on ? i <= c.lastRamp : i > c.lastRamp;
            ASSERT_EQ(e[i], onRamp ? ramp : c.level) << i;
            // Checks the table itself: the sample named in the case must be where the ramp crosses
            // the level.
            ASSERT_EQ(onRamp, ramp < c.level) << i;
        }
    }
    std::vector<float> e(1024);
    composite_mix::fillPilotEnvelope(e.data(), 1024, true, false, 0.18f);
    // 184 / 1024 is exactly 0.1796875 in binary, and 185 / 1024 = 0.1807 would pass the level, so
    // the envelope stops at 0.18.
    EXPECT_EQ(e[184], 0.1796875f);
    EXPECT_EQ(e[185], 0.18f);
    // With no change of the switch there is no ramp: the frame is flat at the level when on and at
    // 0 when off.
    composite_mix::fillPilotEnvelope(e.data(), 1024, true, true, 0.09f);
    EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](float v) { return v == 0.09f; }));
    composite_mix::fillPilotEnvelope(e.data(), 1024, false, false, 0.09f);
    EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(FrameStages, RdsImpulseBecomesABandLimitedPulseAtItsLevel) {
    constexpr std::uint32_t n = 8192;
    ModulatorWindowTables windows(n);
    RdsShapingFilter shaping(13, 192000);
    auto x = frame(n);
    constexpr float kHeight = 2.5f;
    x[4000] = kHeight;
    composite_mix::shapeRds(x.data(), windows, shaping);
    double sum = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) sum += x[i];
    // The sum of the samples is the zero-frequency bin, so this fixes the gain of the shaping
    // there: a height of 2.5 must give 1.7678.
    EXPECT_NEAR(sum, 0.70710677 * kHeight, 1e-5);
    EXPECT_NEAR(x[4000 - 50], x[4000 + 50], 1e-6);  // symmetric about the impulse
    std::vector<float> spectrum(n + 2);
    void* work = shaping.fftWorkBuffer();
    platform::RealFft::forwardTo(13, x.data(), spectrum.data(), work);
    double outside = 0.0;
    // Bins are 192000 / 8192 = 23.4375 Hz apart, so the search starts at 2390.6 Hz and goes up to
    // the last bin, half the sample rate.
    for (std::uint32_t k = 102; k <= n / 2; ++k) {
        outside = std::max(outside, static_cast<double>(std::hypot(spectrum[2 * k], spectrum[2 * k + 1])));
    }
    EXPECT_LT(outside, 1e-5);  // nothing from 2375 Hz up (bin 101 is 2367 Hz)
}

// --------------------------------------------------------------- band filter

TEST_F(FrameStages, BandFilterPassesRollsOffAndClears) {
    struct Case {
        const char* name;
        int order;
        std::uint32_t bin;
        double gain;      // expected amplitude ratio
        double relative;  // tolerance on the ratio, relative; absolute 1e-6 when the gain is 0
    };
    const double step = 0.30881616, plusStep = 0.88690001;
    // Both roll-offs start from 16.5 kHz and multiply by the step once per bin. At order 10 that
    // is bin 88, so bin 90 has two steps, about 0.0954. At order 13 it is bin 704, so bin 814 has
    // 110 steps, about 1.8e-6.
    const Case cases[] = {
        {"7.5 kHz passes", 10, 40, 1.0, 1e-5},
        {"16.5 kHz passes", 10, 88, 1.0, 1e-5},
        {"16,875 Hz on the roll-off", 10, 90, step * step, 1e-4},
        {"18,750 Hz is the first cut bin", 10, 100, 0.0, 0.0},
        {"22.5 kHz is gone", 10, 120, 0.0, 0.0},
        {"Quendrix+ bin 814 keeps its tiny gain", 13, 814, std::pow(plusStep, 110), 0.05},
        {"Quendrix+ bin 815 is gone", 13, 815, 0.0, 0.0},
    };
    QuendrixInstanceConfig config{{.singleThreaded = true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpectralGainStage stage(&config, c.order);
        const std::uint32_t n = 1u << c.order;
        auto x = frame(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            // A whole number of cycles fits the frame, so the tone fills one bin without leakage
            // and the filter can only scale it by that bin's gain.
            x[i] = static_cast<float>(std::cos(kTwoPi * c.bin * i / n + 0.3));
        }
        const auto in = x;
        // A null interval pointer leaves the refinement out, so the band filter acts alone
        // whatever the three numbers are.
        stage.filterPlane(x.data(), nullptr, 0.9f, 0.78f, 0.38f);
        double peak = 0.0;
        for (std::uint32_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(static_cast<double>(x[i])));
        if (c.gain == 0.0) {
            EXPECT_LT(peak, 1e-6);
        } else {
            for (std::uint32_t i = 0; i < n; i += 97) {
                // The added 1e-7 allows for single-precision noise, which matters for bin 814,
                // whose whole output is only about 1.8e-6 high.
                EXPECT_NEAR(x[i], in[i] * c.gain, c.relative * c.gain + 1e-7) << i;
            }
        }
    }
}

// ---------------------------------------------------------------- refinement

// An impulse has every bin at magnitude 1, so the floors left after pass 0
// (each its bin's magnitude when the intervals are 0) draw the taper.
TEST_F(FrameStages, RefinementTapersTheQuarterRateSpectrumBetween17And18kHz) {
    struct Case {
        int order;
        std::uint32_t lo, hi;  // tapered bins lo … hi − 1
    };
    // The taper runs from the bin nearest 17 kHz to 18 kHz: 17000 / 187.5 = 90.67 gives 91, and
    // 17000 / 23.4375 = 725.33 gives 725. Both upper ends fall exactly on 18 kHz.
    for (const Case c : {Case{10, 91, 96}, Case{13, 725, 768}}) {
        SCOPED_TRACE(c.order);
        QuendrixInstanceConfig config{{.singleThreaded = true}};
        SpectralGainStage stage(&config, c.order);
        const std::uint32_t n = 1u << c.order, m = n / 4;
        auto x = frame(n), q = frame(n);
        x[0] = 1.0f;
        StageAccess::refine(stage, x.data(), q.data(), 0.9f, 0.78f, 0.38f);
        const float* floors = StageAccess::planeSpectrum(stage);
        // Counting one more than the tapered bins keeps the ramp off both 1 and 0: for 91 to 95
        // the width is 6 and the weights are 5/6, 4/6, 3/6, 2/6 and 1/6. Bin 96 is then 0.
        const double width = c.hi - c.lo + 1;
        EXPECT_NEAR(floors[2 * (c.lo - 1)], 1.0, 1e-5);
        for (std::uint32_t k = c.lo; k < c.hi; ++k) {
            EXPECT_NEAR(floors[2 * k], 1.0 - (k - c.lo + 1) / width, 1e-5) << k;
        }
        for (std::uint32_t k = c.hi; k <= m / 2; ++k) EXPECT_LT(floors[2 * k], 1e-6) << k;
    }
}

TEST_F(FrameStages, RefinementWithZeroIntervalsHandsBackTheTaperedQuarterRateFrame) {
    for (const int order : {10, 13}) {
        SCOPED_TRACE(order);
        QuendrixInstanceConfig config{{.singleThreaded = true}};
        SpectralGainStage stage(&config, order);
        const std::uint32_t n = 1u << order, m = n / 4;
        std::mt19937 random(order + 1);
        std::normal_distribution<float> noise(0.0f, 0.3f);
        auto x = frame(n);
        // Only every fifth sample is filled, like a 38.4 kHz plane zero-stuffed to 192 kHz.
        for (std::uint32_t i = 0; i < n; i += 5) x[i] = noise(random);

        // The centres worked out here: bins 0 … N/8 of the plane, the taper
        // from 17/48 to 18/48 of the quarter rate, and a quarter-rate inverse.
        std::vector<float> spectrum(n + 2), expected(m + 2);
        void* work = stage.fftWorkBuffer();
        platform::RealFft::forwardTo(order, x.data(), spectrum.data(), work);
        const std::uint32_t lo = order == 10 ? 91 : 725, hi = order == 10 ? 96 : 768;
        for (std::uint32_t k = lo; k <= m / 2; ++k) {
            const float w = k < hi ? 1.0f - static_cast<float>(k - lo + 1) / static_cast<float>(hi - lo + 1) : 0.0f;
            spectrum[2 * k] *= w;
            spectrum[2 * k + 1] *= w;
        }
        // An inverse two orders smaller reads only bins 0 to M / 2 and gives M samples, 256 for a
        // frame of 1024. That is why the taper above need not clear the bins beyond M / 2.
        platform::RealFft::inverseTo(order - 2, spectrum.data(), expected.data(), work);

        auto zeros = frame(n);
        StageAccess::refine(stage, x.data(), zeros.data(), 0.9f, 0.78f, 0.38f);
        const float* out = StageAccess::projected(stage);
        for (std::uint32_t i = 0; i < m; ++i) ASSERT_NEAR(out[i], expected[i], 2e-5f) << i;
    }
}

TEST_F(FrameStages, RefinementStaysInsideTheCells) {
    for (const int order : {10, 13}) {
        SCOPED_TRACE(order);
        QuendrixInstanceConfig config{{.singleThreaded = true}};
        SpectralGainStage stage(&config, order);
        const std::uint32_t n = 1u << order, m = n / 4;
        std::mt19937 random(order);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        auto x = frame(n);
        for (std::uint32_t i = 0; i < n; i += 5) {
            x[i] = static_cast<float>(0.3 * std::sin(kTwoPi * 997.0 * i / 192000.0)) + noise(random);
        }
        // Zero intervals: the centres s themselves come back.
        auto centres = x;
        auto zeros = frame(n);
        StageAccess::refine(stage, centres.data(), zeros.data(), 0.9f, 0.78f, 0.38f);
        // Copied out because the second refinement below writes its result into the same buffer.
        const std::vector<float> s(StageAccess::projected(stage), StageAccess::projected(stage) + m);

        // About a sixth of the widths come out negative, which exercises the clamp to zero checked
        // below.
        std::uniform_real_distribution<float> width(-0.01f, 0.05f);
        auto refined = x, q = frame(n);
        for (std::uint32_t i = 0; i < n; i += 5) q[i] = width(random);
        StageAccess::refine(stage, refined.data(), q.data(), 0.9f, 0.78f, 0.38f);
        const float* out = StageAccess::projected(stage);
        std::uint32_t moved = 0;
        for (std::uint32_t i = 0; i < m; ++i) {
            ASSERT_GE(q[i], 0.0f) << i;  // negative intervals count as 0
            // The interval is read back from q after the call, since the refinement rewrites it. A
            // sample may leave its centre by at most 0.312 of its interval, 0.0156 for an interval
            // of 0.05, and the small terms cover rounding.
            ASSERT_LE(std::fabs(out[i] - s[i]), 0.312f * q[i] * (1.0f + 1e-6f) + 1e-7f) << i;
            if (std::fabs(out[i] - s[i]) > 1e-4f) ++moved;
        }
        EXPECT_GT(moved, m / 10);  // the shrink did move samples within their cells
    }
}

TEST_F(FrameStages, RefinementWithZeroIntervalsReturnsTheTaperedQuarterRatePlane) {
    // Through the whole filter: content below 17 kHz passes as the plain
    // band filter passes it.
    QuendrixInstanceConfig config{{.singleThreaded = true}};
    SpectralGainStage stage(&config, 13);
    const std::uint32_t n = 8192;
    auto plain = frame(n);
    // Bin 300 of 8192 lies at 7031 Hz, well below both the band filter's roll-off and the
    // refinement's taper, so both paths should pass it unchanged.
    for (std::uint32_t i = 0; i < n; ++i) plain[i] = static_cast<float>(std::sin(kTwoPi * 300 * i / n));
    auto refined = plain, zeros = frame(n);
    stage.filterPlane(refined.data(), zeros.data(), 0.9f, 0.78f, 0.38f);
    stage.filterPlane(plain.data(), nullptr, 0.0f, 0.0f, 0.0f);
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_NEAR(refined[i], plain[i], 2e-5) << i;
}

TEST_F(FrameStages, BandLevelsCoverTheirBins) {
    struct Case {
        std::uint32_t m, bin;
        float low, high;
    };
    // Low band 2 … 20 and high band 32 … 84 (M = 256); 17 … 170 and 256 … 682 (M = 2048).
    const Case cases[] = {
        {256, 1, 1.0f, 1.0f},          {256, 2, 2.0f, 1.0f},
        {256, 20, 2.0f, 1.0f},         {256, 21, 1.0f, 1.0f},
        {256, 31, 1.0f, 1.0f},         {256, 32, 1.0f, 1.0f + 1.0f / 53},
        {256, 84, 1.0f, 2.0f},         {256, 85, 1.0f, 1.0f},
        {2048, 16, 1.0f, 1.0f},        {2048, 17, 2.0f, 1.0f},
        {2048, 170, 2.0f, 1.0f},       {2048, 171, 1.0f, 1.0f},
        {2048, 256, 1.0f, 1.0f + 1.0f / 427}, {2048, 682, 1.0f, 2.0f},
        {2048, 683, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m << " bin " << c.bin);
        std::vector<float> spectrum(c.m + 2, 0.0f);
        // 0.6 and −0.8 give a magnitude of exactly 1. Both levels start at 1, so a bin in the low
        // band brings it to 2, while the high band weighs its bins by a rising ramp: bin 32 adds
        // 1/53 and bin 84, the 53rd, adds 1.
        spectrum[2 * c.bin] = 0.6f;
        spectrum[2 * c.bin + 1] = -0.8f;
        const auto levels = spectral_gain::bandLevels(spectrum.data(), c.m);
        EXPECT_NEAR(levels.low, c.low, 1e-6);
        EXPECT_NEAR(levels.high, c.high, 1e-6);
    }
}

TEST_F(FrameStages, VectorShrinkRunsWithoutTheSlowPathNotice) {
    if (!useSse2Kernels()) GTEST_SKIP() << "this processor runs the portable shrink";
    // Declared ahead of the config that it is attached to, so it is destroyed after it.
    struct Recorder : StatusMessageList {
        void addMessage(std::int32_t, std::int32_t, std::string_view text) override { texts.emplace_back(text); }
        bool replaceKeyedMessage(std::int32_t, std::int32_t, std::string_view) override { return false; }
        std::vector<std::string> texts;
    } recorder;
    QuendrixInstanceConfig config{{.singleThreaded = true}};
    // Attached before a stage exists, so a notice from the constructor is recorded as well as one
    // from the filter.
    config.statusMessages.attach(&recorder);
    for (const int order : {10, 13}) {
        SpectralGainStage stage(&config, order);
        auto x = frame(1u << order, 0.1f), q = frame(1u << order, 0.01f);
        stage.filterPlane(x.data(), q.data(), 0.9f, 0.78f, 0.38f);
    }
    EXPECT_TRUE(recorder.texts.empty());
}

// -------------------------------------------------------------------- shrink

TEST_F(FrameStages, ShrinkKeepsBelowTheMagnitudeAndAboveTheFloor) {
    using Kernel = void (*)(float, float, float, float*, std::uint32_t, int, float*);
    std::vector<std::pair<const char*, Kernel>> kernels = {{"portable", spectral_gain::shrinkPortable}};
    // A vector form is entered only when the processor supports it, as its instructions would
    // fault elsewhere.
    if (useAvx2Kernels()) kernels.emplace_back("avx2", spectral_gain::shrinkAvx2);
    if (useSse2Kernels()) kernels.emplace_back("sse2", spectral_gain::shrinkSse2);
    constexpr std::uint32_t m = 256;
    for (const auto& [name, kernel] : kernels) {
        SCOPED_TRACE(name);
        struct Bin {
            float re, im;
        };
        // Threshold a = 1: knee 1.2753624, slope 1.38, full floor from 4.632.
        const float a = 1.0f, slope = 1.38f, knee = ((a + a) * slope - a) / slope;
        // The bins cover silence, magnitudes below the threshold, between threshold and knee, at
        // 2a, and above full floor. The knee makes the floor equal mu − a at mu = 2a: 1.38 · (2 −
        // 1.2753624) = 1. For 1.2 the floor is 0 and 0.2 remains.
        const Bin bins[] = {{0.0f, 0.0f}, {0.3f, 0.4f}, {1.2f, 0.0f}, {0.0f, 2.0f}, {3.0f, -4.0f}, {4.7f, 0.0f},
                            {-30.0f, 40.0f}};
        std::vector<float> floors(m + 8, 0.0f), x(m + 8, -7.0f);
        for (std::size_t k = 0; k < std::size(bins); ++k) {
            floors[2 * k] = bins[k].re;
            floors[2 * k + 1] = bins[k].im;
        }
        // Pass 0 takes its source from the last buffer, writes the shrunk bins to x and replaces
        // the source with the floors. Later passes work on x in place and read those floors, so
        // pass 0 must come first.
        kernel(a, knee, slope, x.data(), m, 0, floors.data());
        for (std::size_t k = 0; k < std::size(bins); ++k) {
            // The tiny offset keeps the division below defined for the silent bin.
            const double mu = std::hypot(bins[k].re, bins[k].im) + 1e-10;
            const double floor = mu * std::min(1.0, slope * std::max(0.0, (mu - knee) / mu));
            const double expected = std::min(mu, std::max(floor, mu - a));
            EXPECT_NEAR(std::hypot(x[2 * k], x[2 * k + 1]), expected, 1e-5) << k;
            EXPECT_EQ(floors[2 * k], floors[2 * k + 1]) << k;  // one floor per pair
            EXPECT_NEAR(floors[2 * k], floor, 1e-5) << k;
        }
        EXPECT_EQ(x[2], 0.0f);                 // at most the threshold and no floor: gone
        EXPECT_EQ(x[10], 4.7f);                // above 4.632·a: kept whole
        EXPECT_NEAR(x[12], -30.0f, 1e-5);
        // Every float up to M + 7 is part of the pass.
        EXPECT_NE(x[m + 7], -7.0f);
        // A refining pass at a = 0 changes nothing, the zero-frequency bin included.
        x[0] = 0.5f;
        const auto before = x;
        kernel(0.0f, knee, slope, x.data(), m, 1, floors.data());
        // The tolerance is relative to the value, so a float that was zero must stay exactly zero.
        for (std::uint32_t i = 0; i < m + 2; ++i) EXPECT_NEAR(x[i], before[i], 1e-6f * std::fabs(before[i])) << i;
        // The zero-frequency bin shrinks like every other in every pass.
        x[0] = 0.5f;
        x[1] = 0.0f;
        kernel(0.25f, knee, slope, x.data(), m, 2, floors.data());
        // Bin 0 was silent in pass 0, so its floor is 0 and nothing holds it up: 0.5 less the
        // threshold 0.25 leaves 0.25.
        EXPECT_NEAR(x[0], 0.25f, 1e-6);
    }
}

// The vector forms compute each float as the portable form does, in the same
// order of single-precision steps: their results are the same bits.
TEST_F(FrameStages, VectorShrinksEqualThePortableBitForBit) {
    using Kernel = void (*)(float, float, float, float*, std::uint32_t, int, float*);
    std::vector<std::pair<const char*, Kernel>> kernels;
    if (useAvx2Kernels()) kernels.emplace_back("avx2", spectral_gain::shrinkAvx2);
    if (useSse2Kernels()) kernels.emplace_back("sse2", spectral_gain::shrinkSse2);
    if (kernels.empty()) GTEST_SKIP() << "this processor has no vector form";
    std::mt19937 random(11);
    std::normal_distribution<float> any(0.0f, 1.0f);
    // Comparing bit patterns is stricter than comparing floats, which would let −0 pass for +0.
    const auto bits = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> out(v.size());
        std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
        return out;
    };
    for (const std::uint32_t m : {256u, 2048u}) {
        // Bins of every size around the floor's knee, some silent.
        std::vector<float> source(m + 8, 0.0f);
        for (std::uint32_t i = 0; i < m + 2; ++i) source[i] = (i % 7 == 3) ? 0.0f : any(random) * (1.0f + i % 5);
        const float s = 0.8f, slope = 1.38f, knee = s * (2.0f * slope - 1.0f) / slope;
        std::vector<float> wantX(m + 8, 0.0f), wantP = source;
        // Each kernel has its own copy of both buffers and carries it through all five passes, so
        // a deviation in one pass also shows in the passes after it.
        std::vector<std::vector<float>> gotX(kernels.size(), wantX), gotP(kernels.size(), wantP);
        for (int pass = 0; pass < 5; ++pass) {
            // The threshold halves with each pass, 0.8, 0.4, 0.2, 0.1 and 0.05, while the knee
            // stays tied to the first one because the floors are set in pass 0.
            const float a = s / static_cast<float>(1 << pass);
            spectral_gain::shrinkPortable(a, knee, slope, wantX.data(), m, pass, wantP.data());
            for (std::size_t k = 0; k < kernels.size(); ++k) {
                SCOPED_TRACE(testing::Message() << kernels[k].first << " M " << m << " pass " << pass);
                kernels[k].second(a, knee, slope, gotX[k].data(), m, pass, gotP[k].data());
                // The whole buffers are compared, including the floats after the last bin, so a
                // vector form must also leave the same padding as the portable one.
                EXPECT_EQ(bits(gotX[k]), bits(wantX));
                EXPECT_EQ(bits(gotP[k]), bits(wantP));
            }
        }
    }
}

TEST_F(FrameStages, ShrinkAtZeroThresholdIsTheIdentityInPassZero) {
    constexpr std::uint32_t m = 2048;
    std::mt19937 random(3);
    std::normal_distribution<float> any(0.0f, 1.0f);
    std::vector<float> floors(m + 8, 0.0f), x(m + 8, 0.0f);
    for (std::uint32_t i = 0; i < m + 2; ++i) floors[i] = any(random);
    const auto source = floors;
    // With the knee at 0 the floor is min(1, 1.38) times the magnitude, which is the whole bin.
    // Threshold and floor therefore both keep it, and the source, overwritten by the floors, has
    // to be copied beforehand.
    spectral_gain::shrink(0.0f, 0.0f, 1.38f, x.data(), m, 0, floors.data());
    for (std::uint32_t i = 0; i < m + 2; ++i) ASSERT_NEAR(x[i], source[i], 1e-6f * std::fabs(source[i]) + 1e-12f) << i;
}

}  // namespace
