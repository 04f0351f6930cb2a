// The loopback delay measurement offline: the reference it plays goes through
// a delay line of D frames back into its input, block by block as a duplex
// card would hand it over.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

#include "platform/aligned.h"
#include "platform/real_fft.h"
#include "runtime/gps_status.h"
#include "soundcard/gps_loopback_delay.h"

namespace {

constexpr std::uint32_t kRate = 192'000;
constexpr std::uint32_t kBlock = 512;  // shorter than every delay tried: the loop stays causal

class Loop {
public:
    explicit Loop(std::int32_t delay) : line_(static_cast<std::size_t>(delay), 0.0f) {
        platform::RealFft::prepare();
        work_ = platform::RealFft::allocateWorkArea(platform::RealFft::workSize());
        meter_ = platform::alignedNew<GpsLoopbackDelay>(work_);
    }
    ~Loop() {
        meter_.reset();
        platform::RealFft::releaseWorkArea(work_);
        platform::RealFft::release();
    }

    // One callback: input built from what left the output D frames ago, then
    // the reference written for this block.
    void block(std::int32_t inputChannel = 1) {
        std::vector<float> in(2 * kBlock, 0.0f);
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            in[2 * i + 1] = cut ? 0.0f : line_.front();
            line_.pop_front();
            // Something unrelated on the pulse channel.
            in[2 * i] = 0.25f;
        }
        const bool measured = meter_->measure(in.data(), kBlock, 2, inputChannel, kRate, status);
        std::vector<float> out(2 * kBlock, 0.0f);
        if (measured || !playsAsTheOutput) meter_->playReference(out.data(), kBlock, 2);
        for (std::uint32_t i = 0; i < kBlock; ++i) line_.push_back(out[2 * i + 1]);
        ++blocks;
    }

    // The loop `frames` longer from now on (a card reopened, a cable rewired).
    void lengthen(std::int32_t frames) { line_.insert(line_.begin(), static_cast<std::size_t>(frames), 0.0f); }
    GpsLoopbackDelay& meter() { return *meter_; }
    GpsStatus status;
    std::uint64_t blocks = 0;
    bool cut = false;  // the cable pulled: the input hears nothing
    // The reference plays in the blocks measured only, as the output plays it.
    bool playsAsTheOutput = false;

private:
    std::deque<float> line_;
    void* work_ = nullptr;
    platform::AlignedPtr<GpsLoopbackDelay> meter_;
};

TEST(GpsLoopback, ReferenceTableHasItsMarkerAtTheHead) {
    Loop loop(0);
    const float* reference = loop.meter().referenceSignal();
    EXPECT_FLOAT_EQ(reference[0], 0.0f);
    // Sample 2: the marker's crest 1/16 on top of the eight sines.
    float sines = 0.0f;
    for (int k = 0; k < 8; ++k) sines += static_cast<float>(std::sin(2.0 * M_PI * (1 << k) * 2 / 4096.0)) / 32.0f;
    EXPECT_NEAR(reference[2], sines + 0.0625f, 1e-6f);
    // From 128 on only the sines: one period of 4096 later they repeat.
    EXPECT_NEAR(reference[128 + 4096], reference[128], 1e-4f);
}

TEST(GpsLoopback, LocksOnTheDelayAfterSixteenMarkersAndTwoHundredFiftySixAnalyses) {
    for (const std::int32_t delay : {5000, 1000, 3048}) {
        SCOPED_TRACE(delay);
        Loop loop(delay);
        // 16 markers arrive one table length (262,144 frames) apart; then 256
        // consistent analyses of 4096 frames each, after the fast mean has settled.
        const std::uint64_t earliest = (15ULL * 262'144 + 256ULL * 4096) / kBlock;
        std::uint64_t lockedAt = 0;
        for (int i = 0; i < 60 * 375; ++i) {
            loop.block();
            if (loop.status.loopbackLocked && lockedAt == 0) lockedAt = loop.blocks;
            if (lockedAt != 0 && loop.blocks > lockedAt + 200) break;
        }
        ASSERT_NE(lockedAt, 0U);
        EXPECT_GT(lockedAt, earliest);
        EXPECT_NEAR(loop.meter().markerCentre(), delay, 128);
        EXPECT_NEAR(loop.meter().loopbackDelaySamples(), delay, 0.05);
        EXPECT_NEAR(loop.status.loopbackDelay, static_cast<float>(delay) / kRate, 0.05 / kRate);
        EXPECT_TRUE(loop.status.loopbackLocked);
        EXPECT_LT(loop.status.secondsSinceBurst, 1.5f);
        EXPECT_NEAR(loop.status.burstPosition * kRate, delay, 128.0f);
    }
}

TEST(GpsLoopback, SwitchedOffClearsTheMeasurementButKeepsTheStatus) {
    Loop loop(1000);
    for (int i = 0; i < 60 * 375 && !loop.status.loopbackLocked; ++i) loop.block();
    ASSERT_TRUE(loop.status.loopbackLocked);
    const GpsStatus before = loop.status;
    const std::int32_t index = loop.meter().referenceReadIndex();
    loop.block(-1);
    EXPECT_EQ(loop.meter().loopbackStableCount(), 0);
    EXPECT_EQ(loop.meter().loopbackFastMean(), 0.0);
    EXPECT_EQ(loop.meter().loopbackDelaySamples(), 0.0);
    EXPECT_TRUE(loop.status.loopbackLocked);
    EXPECT_EQ(loop.status.loopbackDelay, before.loopbackDelay);
    EXPECT_EQ(loop.status.secondsSinceBurst, before.secondsSinceBurst);
    // The reference keeps playing; the output side has its own switch.
    EXPECT_EQ(loop.meter().referenceReadIndex(), (index + static_cast<std::int32_t>(kBlock)) % 262'144);
}

TEST(GpsLoopback, ADelayThatChangedIsTakenWholeAtTheNextLock) {
    // The output moves once to a new delay instead of following a slow mean
    // of the old one and the new.
    Loop loop(1000);
    for (int i = 0; i < 60 * 375 && !loop.status.loopbackLocked; ++i) loop.block();
    ASSERT_TRUE(loop.status.loopbackLocked);
    for (int i = 0; i < 200; ++i) loop.block();
    loop.lengthen(100);
    bool lost = false;
    for (int i = 0; i < 60 * 375 && !(lost && loop.status.loopbackLocked); ++i) {
        loop.block();
        lost = lost || !loop.status.loopbackLocked;
    }
    ASSERT_TRUE(lost);
    ASSERT_TRUE(loop.status.loopbackLocked);
    EXPECT_NEAR(loop.meter().loopbackDelaySamples(), 1100.0, 0.05);
    EXPECT_NEAR(loop.status.loopbackDelay, 1100.0f / kRate, 0.05 / kRate);
}

// A cut cable: after 3 s without a marker the reference counts as lost, the
// lock goes and the delay measured last stays; a silent input (every phase 0)
// reads as a multiple of 2048 frames and must not hold the lock meanwhile.
TEST(GpsLoopback, AReferenceThatStopsIsLostAndItsDelayKept) {
    for (const std::int32_t delay : {4096, 1000}) {
        SCOPED_TRACE(delay);
        Loop loop(delay);
        for (int i = 0; i < 60 * 375 && !loop.status.loopbackLocked; ++i) loop.block();
        ASSERT_TRUE(loop.status.loopbackLocked);
        EXPECT_FALSE(loop.status.loopbackReferenceLost);
        const double measured = loop.meter().loopbackDelaySamples();
        loop.cut = true;
        double lostAt = -1.0;
        bool lockedAfterLoss = false;
        for (int i = 0; i < 5 * 375; ++i) {
            loop.block();
            const double seconds = static_cast<double>(i + 1) * kBlock / kRate;
            if (loop.status.loopbackReferenceLost && lostAt < 0.0) lostAt = seconds;
            if (lostAt >= 0.0) lockedAfterLoss = lockedAfterLoss || loop.status.loopbackLocked;
        }
        // The last marker came up to one cycle (1.37 s) before the cut.
        EXPECT_GT(lostAt, 3.0 - 1.4);
        EXPECT_LT(lostAt, 3.1);
        EXPECT_FALSE(lockedAfterLoss);
        EXPECT_FALSE(loop.status.loopbackLocked);
        EXPECT_EQ(loop.meter().loopbackDelaySamples(), measured);
        // The cable back: the reference is found again and locks on the same delay.
        loop.cut = false;
        int relock = 0;
        for (; relock < 30 * 375 && !loop.status.loopbackLocked; ++relock) loop.block();
        EXPECT_FALSE(loop.status.loopbackReferenceLost);
        ASSERT_TRUE(loop.status.loopbackLocked);
        EXPECT_LT(relock * kBlock / kRate, 10U);
        EXPECT_NEAR(loop.meter().loopbackDelaySamples(), delay, 0.05);
    }
}

// The cable cut, the measurement switched off and on again while it is out:
// the reference is due from the switch on and judged as a cut is, 3 s
// later; the delay measured before is kept, or none when none was measured.
TEST(GpsLoopback, AReferenceThatDoesNotComeAfterASwitchOnIsLost) {
    for (const bool measuredBefore : {true, false}) {
        SCOPED_TRACE(measuredBefore);
        Loop loop(1000);
        loop.playsAsTheOutput = true;
        if (measuredBefore) {
            for (int i = 0; i < 60 * 375 && !loop.status.loopbackLocked; ++i) loop.block();
            ASSERT_TRUE(loop.status.loopbackLocked);
        }
        const double measured = loop.meter().loopbackDelaySamples();
        EXPECT_EQ(measured != 0.0, measuredBefore);
        loop.cut = true;
        if (measuredBefore) {
            for (int i = 0; i < 5 * 375; ++i) loop.block();
            EXPECT_TRUE(loop.status.loopbackReferenceLost);
        }
        // Off for a second (from the start when nothing was measured).
        for (int i = 0; i < 375; ++i) loop.block(-1);
        EXPECT_EQ(loop.meter().loopbackDelaySamples(), 0.0);
        EXPECT_FALSE(loop.status.loopbackReferenceLost);

        double lostAt = -1.0;
        for (int i = 0; i < 5 * 375 && lostAt < 0.0; ++i) {
            loop.block();
            // Until it is lost the output waits for a measurement: no delay.
            if (loop.status.loopbackReferenceLost) {
                lostAt = static_cast<double>(i + 1) * kBlock / kRate;
            } else {
                EXPECT_EQ(loop.meter().loopbackDelaySamples(), 0.0);
            }
        }
        // The first block that ends 3 s after the switch (1125 blocks of 512 frames).
        EXPECT_GE(lostAt, 3.0);
        EXPECT_LT(lostAt, 3.0 + static_cast<double>(kBlock) / kRate);
        EXPECT_FALSE(loop.status.loopbackLocked);
        EXPECT_EQ(loop.meter().loopbackDelaySamples(), measured);
        EXPECT_FLOAT_EQ(loop.status.loopbackDelay, static_cast<float>(measured / kRate));

        // The cable back: the reference is found and measured again.
        loop.cut = false;
        for (int i = 0; i < 60 * 375 && !loop.status.loopbackLocked; ++i) loop.block();
        EXPECT_FALSE(loop.status.loopbackReferenceLost);
        ASSERT_TRUE(loop.status.loopbackLocked);
        EXPECT_NEAR(loop.meter().loopbackDelaySamples(), 1000.0, 0.05);
    }
}

TEST(GpsLoopback, WithoutTheCableNothingLocks) {
    Loop loop(1000);
    GpsStatus& status = loop.status;
    status.secondsSinceBurst = 3600.0f;
    std::vector<float> silence(2 * kBlock, 0.0f);
    for (int i = 0; i < 40 * 375; ++i) loop.meter().measure(silence.data(), kBlock, 2, 1, kRate, status);
    EXPECT_FALSE(status.loopbackLocked);
    EXPECT_EQ(loop.meter().markerCentre(), -1);
    EXPECT_GT(status.secondsSinceBurst, 3600.0f);
    // A reference that never came is not one that was lost.
    EXPECT_FALSE(status.loopbackReferenceLost);
}

}  // namespace
