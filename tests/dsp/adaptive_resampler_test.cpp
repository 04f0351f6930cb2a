// The speed control of the resampler: what it asks for, where it steers the
// step for a given fill and speeds, its alarms and its reset after a pause.
// The messages and lines the sound-card outputs make of the alarms are held
// in tests/soundcard.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "dsp/adaptive_resampler.h"
#include "platform/aligned.h"

struct AdaptiveResamplerTestAccess {
    static void setSettleCount(AdaptiveResampler& r, std::int32_t n) { r.settleCount_ = n; }
    static std::int32_t settleCount(const AdaptiveResampler& r) { return r.settleCount_; }
    static void setRunSeconds(AdaptiveResampler& r, float seconds) { r.runSeconds_ = seconds; }
};

namespace {

std::int64_t gWallSeconds = 1'000'000;
std::int64_t testClock() { return gWallSeconds; }

struct Control {
    explicit Control(float delaySeconds = 1.0f) : delay(delaySeconds) {
        resampler = platform::alignedNew<AdaptiveResampler>(delay, 192000u);
        resampler->setWallClock(testClock);
    }
    AdaptiveResampler::Step process(std::uint32_t fill, std::uint32_t length, std::int32_t frames, double streamSpeed,
                                    double cardSpeed, bool lastFillOk, bool stalled = false) {
        return resampler->process(fill, length, frames, streamSpeed, cardSpeed, lastFillOk, delay, stalled);
    }
    // One block as an output runs it: ask, push what was asked, pull the block.
    std::int32_t block(std::uint32_t fill, std::uint32_t length, double streamSpeed = 1.0, double cardSpeed = 1.0,
                       std::int32_t frames = 1024, bool stalled = false) {
        const AdaptiveResampler::Step step = process(fill, length, frames, streamSpeed, cardSpeed, true, stalled);
        events.push_back(step.events);
        const std::int32_t asked = step.take;
        std::vector<float> input(static_cast<std::size_t>(std::max(asked, 0)), 0.25f);
        resampler->resample().pushMono(input.data(), asked);
        std::vector<float> output(static_cast<std::size_t>(frames));
        (void)resampler->resample().pullMono(output.data(), frames);
        return asked;
    }

    float delay;
    platform::AlignedPtr<AdaptiveResampler> resampler;
    std::vector<std::uint8_t> events;  // of every block, in order
};

TEST(AdaptiveResampler, FirstCallDesignsTheFilterAndAsksForTheBlockPlusTheHalfWidth) {
    Control c;
    EXPECT_EQ(c.process(192000, 384000, 4096, 1.0, 1.0, false).take, 4103);
    EXPECT_EQ(c.resampler->resample().halfWidth(), 6);
    EXPECT_EQ(c.resampler->resample().step(), 1.0f);
    EXPECT_EQ(c.resampler->gainBlend(), 2.0f);  // the first call resets the control
}

TEST(AdaptiveResampler, FillSteersTheStep) {
    struct Case {
        float delay;
        double fillShare;
        float correction;
    };
    const float limit = 1.0f + 1.0f / 1900.0f;
    for (const Case cs : {Case{1.0f, 0.5, 1.0f}, Case{1.0f, 0.75, 1.0005f}, Case{2.0f, 0.75, limit},
                          Case{1.0f, 0.25, 1.0f / 1.0005f}}) {
        SCOPED_TRACE(cs.fillShare);
        Control c(cs.delay);
        const auto length = static_cast<std::uint32_t>(2 * cs.delay * 192000);
        const auto fill = static_cast<std::uint32_t>(length * cs.fillShare);
        for (int i = 0; i < 1024; ++i) c.block(fill, length);
        EXPECT_NEAR(c.resampler->lastCorrection(), cs.correction, 2e-6);
        EXPECT_NEAR(c.resampler->resample().step(), cs.correction, 2e-6);
        if (cs.fillShare == 0.5) {
            EXPECT_EQ(c.resampler->resample().step(), 1.0f);
        }
        // Asking for what the step consumes keeps about one frame of surplus.
        const auto& r = c.resampler->resample();
        const double ahead = r.writeIndex() - r.readPosition() - r.halfWidth();
        EXPECT_GT(ahead, -1.0);
        EXPECT_LT(ahead, 2.5);
    }
}

// On air the fill moves the step by at most 50 ppm around the speed ratio
// (1 Hz of the pilot), however far the fill is off.
TEST(AdaptiveResampler, OnAirTheFillMovesTheStepByAtMostFiftyPpm) {
    struct Case {
        double fillShare;
        double speedRatio;
        float correction;
    };
    const float limit = 1.0f + AdaptiveResampler::kOnAirCorrectionLimit;
    for (const Case cs : {Case{0.5, 1.0, 1.0f}, Case{0.52, 1.0, 1.0f + 0.04f * 0.001f},
                          Case{0.75, 1.0, limit}, Case{0.05, 1.0, 1.0f / limit}, Case{0.75, 1.0003, limit}}) {
        SCOPED_TRACE(cs.fillShare);
        Control c;
        c.resampler->setCorrectionLimit(AdaptiveResampler::kOnAirCorrectionLimit);
        for (int i = 0; i < 1024; ++i) c.block(static_cast<std::uint32_t>(384000 * cs.fillShare), 384000, cs.speedRatio);
        EXPECT_NEAR(c.resampler->lastCorrection(), cs.correction, 2e-7);
        EXPECT_NEAR(c.resampler->resample().step(), cs.speedRatio * cs.correction, 2e-7);
    }
}

// While the writer stands still the fill falls, and says nothing of the
// speeds: the step holds, and the histories do not keep the fall for later.
TEST(AdaptiveResampler, AStalledWriterHoldsTheLastCorrection) {
    Control c;
    c.resampler->setCorrectionLimit(AdaptiveResampler::kOnAirCorrectionLimit);
    for (int i = 0; i < 2048; ++i) c.block(199680, 384000);  // 52 %: a small correction
    const float held = c.resampler->resample().step();
    ASSERT_GT(held, 1.0f);
    for (std::uint32_t i = 0; i < 1500; ++i) {
        c.block(199680 - std::min(i * 1024, 199680u), 384000, 1.0, 1.0, 1024, true);
        ASSERT_EQ(c.resampler->resample().step(), held) << i;
    }
    c.block(199680, 384000);
    EXPECT_NEAR(c.resampler->resample().step(), held, 1e-7);
}

TEST(AdaptiveResampler, SpeedRatioIsClampedToItsRange) {
    Control c;
    for (int i = 0; i < 8; ++i) c.block(192000, 384000, 1.01, 1.0);
    EXPECT_NEAR(c.resampler->resample().step(), 1.0f + 7.0f / 9500.0f, 1e-6);
    for (int i = 0; i < 8; ++i) c.block(192000, 384000, 1.0, 1.01);
    EXPECT_NEAR(c.resampler->resample().step(), 1.0f / (1.0f + 7.0f / 9500.0f), 1e-6);
    for (int i = 0; i < 8; ++i) c.block(192000, 384000, 3.0, 1.0);  // outside [0.5, 2]: ratio 1
    EXPECT_EQ(c.resampler->resample().step(), 1.0f);
}

TEST(AdaptiveResampler, SpeedAlarmsAreReportedOnceOnEntryAndOnceOnLeaving) {
    using R = AdaptiveResampler;
    Control c;
    c.block(192000, 384000, 1.0006, 1.0);
    c.block(192000, 384000, 1.0007, 1.0);
    c.block(192000, 384000, 1.0, 1.0);
    c.block(192000, 384000, 1.0006, 1.0);
    c.block(192000, 384000, -1.0, 1.0);  // unknown again: "now OK"
    c.block(192000, 384000, 1.0, 0.999);
    c.block(192000, 384000, 1.0, 0.9995);
    EXPECT_EQ(c.events, (std::vector<std::uint8_t>{R::kStreamSpeedOff, 0, R::kStreamSpeedOk, R::kStreamSpeedOff,
                                                   R::kStreamSpeedOk, R::kCardSpeedOff, R::kCardSpeedOk}));
    EXPECT_FALSE(c.resampler->streamSpeedAlarm());
    EXPECT_FALSE(c.resampler->cardSpeedAlarm());
}

TEST(AdaptiveResampler, ReportsEvery8192CallsAndRestartsTheControlAfterAPause) {
    Control c;
    std::vector<int> reports;
    for (int i = 1; i <= 8192; ++i) {
        if (c.process(192000, 384000, 16, 1.0, 1.0, true).events & AdaptiveResampler::kSpeedReport) {
            reports.push_back(i);
        }
    }
    EXPECT_EQ(reports, (std::vector<int>{8192}));

    struct Case {
        std::int64_t gap;
        bool resets;
    };
    for (const Case cs : {Case{10, false}, Case{11, true}, Case{-1, false}, Case{-2, true}}) {
        SCOPED_TRACE(cs.gap);
        c.process(192000, 384000, 1024, 1.0, 1.0, true);
        ASSERT_GT(c.resampler->runSeconds(), 0.0f);
        gWallSeconds += cs.gap;
        c.process(192000, 384000, 1024, 1.0, 1.0, true);
        EXPECT_EQ(c.resampler->runSeconds() == 0.0f, cs.resets);
    }
}

TEST(AdaptiveResampler, SettleCountStopsAtItsTopAndTheGainStillRelaxes) {
    // One count a callback: 2^31 callbacks of 128 frames are 17 days.
    using Access = AdaptiveResamplerTestAccess;
    Control c;
    c.block(192000, 384000);  // the first call restarts the control
    ASSERT_EQ(c.resampler->gainBlend(), 2.0f);
    Access::setRunSeconds(*c.resampler, 21.0f);
    Access::setSettleCount(*c.resampler, std::numeric_limits<std::int32_t>::max());
    c.block(192000, 384000);
    EXPECT_EQ(Access::settleCount(*c.resampler), std::numeric_limits<std::int32_t>::max());
    // A mean fill closer to the centre than ever before still moves the gain
    // towards the slow one.
    EXPECT_LT(c.resampler->gainBlend(), 2.0f);
}

}  // namespace
