// The windowed-sinc interpolator: its tables, ring arithmetic, the read
// position's wrap, where a pull stops, and what it does to a tone.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/resample.h"

namespace {

struct Kernel {
    Kernel() : tables(std::make_unique<ResampleTables>()), resample(std::make_unique<Resample<2>>(tables.get())) {
        resample->design(6);
    }
    std::unique_ptr<ResampleTables> tables;
    std::unique_ptr<Resample<2>> resample;
};

TEST(ResampleKernel, DesignSixBuildsA13TapHannWindowAndTheSincTable) {
    Kernel k;
    EXPECT_EQ(k.resample->halfWidth(), 6);
    EXPECT_FLOAT_EQ(k.resample->cutoff(), 1.0f);
    EXPECT_FLOAT_EQ(k.resample->step(), 1.0f);
    const float expected[] = {0.0495156f, 0.1882551f, 0.3887395f, 0.6112605f, 0.8117449f, 0.9504844f, 1.0f};
    for (int i = 0; i <= 6; ++i) {
        EXPECT_NEAR(k.tables->window[i], expected[i], 1e-6) << i;
        EXPECT_NEAR(k.tables->window[12 - i], expected[i], 1e-6) << i;
    }
    EXPECT_EQ(k.tables->sinc[ResampleTables::kSincCentre], 1.0f);
    EXPECT_NEAR(k.tables->sinc[ResampleTables::kSincCentre + 256], 0.0f, 1e-7);
    EXPECT_NEAR(k.tables->sinc[ResampleTables::kSincCentre - 256], 0.0f, 1e-7);
    EXPECT_NEAR(k.tables->sinc[ResampleTables::kSincCentre + 128], 2.0 / std::numbers::pi, 1e-6);
}

TEST(ResampleKernel, RatesRingAndReadPositionWrap) {
    Kernel k;
    k.resample->setRates(192000.0f, 192000.0f / 1.0007f);
    EXPECT_NEAR(k.resample->step(), 1.0007f, 1e-6);
    EXPECT_NEAR(k.resample->cutoff(), 0.99930f, 1e-5);
    k.resample->setRates(0.0f, 192000.0f);
    EXPECT_EQ(k.resample->step(), 1.0f);
    EXPECT_EQ(k.resample->cutoff(), 1.0f);

    // 100 frames at 32,700: 68 at the end, 32 at the start.
    std::vector<float> ramp(200);
    for (int i = 0; i < 100; ++i) ramp[2 * i] = static_cast<float>(i + 1);
    std::vector<float> big(2 * 32'700, 0.0f);
    Kernel fresh;
    fresh.resample->push(big.data(), 32'700);
    fresh.resample->push(ramp.data(), 100);
    EXPECT_EQ(fresh.resample->writeIndex(), 32);
    EXPECT_EQ(fresh.resample->frame(32'767)[0], 68.0f);
    EXPECT_EQ(fresh.resample->frame(31)[0], 100.0f);

    Kernel wrap;
    wrap.resample->setRates(192000.0f, 192000.0f / 1.0005f);
    wrap.resample->setReadPosition(32'767.6);
    std::vector<float> input(2 * 64, 0.0f);
    wrap.resample->push(input.data(), 64);  // beyond the read position, across the wrap
    float out[2];
    ASSERT_EQ(wrap.resample->pull(out, 1), 1);
    EXPECT_NEAR(wrap.resample->readPosition(), 0.6005, 1e-6);
}

TEST(ResampleKernel, PullStopsAtTheHalfWidthAndStepOneCopiesTheInput) {
    Kernel k;
    std::vector<float> input(2 * 6);
    for (int i = 0; i < 6; ++i) input[2 * i] = static_cast<float>(i + 1);
    k.resample->push(input.data(), 6);
    float out[2 * 8] = {};
    EXPECT_EQ(k.resample->pull(out, 8), 0);  // writeIndex - read = halfWidth
    const float one[2] = {7.0f, 0.0f};
    k.resample->push(one, 1);
    EXPECT_GE(k.resample->pull(out, 8), 1);

    // Step 1 on integer positions: every frame is the input frame (the other
    // taps fall on the sinc's zeros), so a block comes back as it went in.
    Kernel copy;
    std::vector<float> samples(4096);
    for (int i = 0; i < 4096; ++i) samples[static_cast<std::size_t>(i)] = std::sin(0.01f * static_cast<float>(i * i % 9973));
    copy.resample->pushMono(samples.data(), 4096);
    std::vector<float> result(4096);
    const int produced = copy.resample->pullMono(result.data(), 4096);
    ASSERT_EQ(produced, 4096 - 6);
    for (int i = 0; i < produced; ++i) ASSERT_NEAR(result[static_cast<std::size_t>(i)], samples[static_cast<std::size_t>(i)], 2e-6) << i;
}

TEST(ResampleKernel, FractionalStepKeepsAToneClean) {
    // 1 kHz at 192 kHz read 0.05 % fast becomes 1000.5 Hz at the same level
    // with the interpolation error below -80 dB of the tone.
    Kernel k;
    k.resample->setRates(192000.0f, 192000.0f / 1.0005f);
    const int n = 20'000;
    std::vector<float> in(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) in[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 192000.0));
    k.resample->pushMono(in.data(), n);
    std::vector<float> out(static_cast<std::size_t>(n));
    const int produced = k.resample->pullMono(out.data(), n);
    ASSERT_GT(produced, 19'000);
    double worst = 0.0;
    for (int i = 10; i < produced; ++i) {
        const double position = 1.0005f * static_cast<double>(i);
        const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * position / 192000.0);
        worst = std::max(worst, std::fabs(out[static_cast<std::size_t>(i)] - ideal));
    }
    EXPECT_LT(worst, 0.5 * 1e-4);
}

}  // namespace
