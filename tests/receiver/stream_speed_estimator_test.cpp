// The stream speed estimator: when the first value comes, what it converges
// to, and its rules for skipped, rebuilt and odd blocks.

#include "receiver/stream_speed_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "net/support/stream_values.h"

namespace {

using nettest::kSecond;

// 2040 samples at 192 kHz, as the playout thread computes it.
const double kBlockSeconds = static_cast<double>(2040.0f / 192000.0f);
// Blocks after a reset up to and including the first real value.
constexpr int kFirstValueBlock = 128 + 65536 + 65535;

// Feeds blocks whose packets arrive `arrivalStepNs` apart; returns the last speed.
double feed(StreamSpeedEstimator& e, int blocks, double streamSeconds, std::int64_t& arrival,
            std::int64_t arrivalStepNs) {
    double speed = 0.0;
    for (int i = 0; i < blocks; ++i) {
        arrival += arrivalStepNs;
        e.addBlock(streamSeconds, arrival, false);
        speed = e.speed();
    }
    return speed;
}

TEST(StreamSpeedEstimator, FirstValueComesWithBlock131199AndMeasuresTheRate) {
    auto e = std::make_unique<StreamSpeedEstimator>();
    // The stream runs 1.0001 times as fast as the local clock.
    const auto step = static_cast<std::int64_t>(kBlockSeconds / 1.0001 * 1e9);
    std::int64_t arrival = 5 * kSecond;
    EXPECT_EQ(feed(*e, kFirstValueBlock - 1, kBlockSeconds, arrival, step), -1.0);
    const double speed = feed(*e, 1, kBlockSeconds, arrival, step);
    EXPECT_NEAR(speed, 1.0001, 2e-7);

    // A reset starts the whole count again.
    e->reset();
    EXPECT_EQ(feed(*e, kFirstValueBlock - 1, kBlockSeconds, arrival, step), -1.0);
    EXPECT_NEAR(feed(*e, 1, kBlockSeconds, arrival, step), 1.0001, 2e-7);
}

TEST(StreamSpeedEstimator, SkippedBlocksOnlySetTheArrivalReference) {
    StreamSpeedEstimator e;
    // 128 blocks arrive at odd times; none of them enters the sums.
    const std::int64_t odd[] = {7 * kSecond, 3 * kSecond, 900 * kSecond};
    for (int i = 0; i < 128; ++i) {
        e.addBlock(kBlockSeconds, odd[i % 3], false);
        EXPECT_EQ(e.speed(), -1.0);
    }
    EXPECT_EQ(e.streamSecondsSum(), 0.0);
    EXPECT_EQ(e.elapsedSecondsSum(), 0.0);
    // Block 127 (index 127 % 3 == 1) set the reference at 3 s.
    e.addBlock(kBlockSeconds, 3 * kSecond + 250'000'000, false);
    EXPECT_DOUBLE_EQ(e.streamSecondsSum(), kBlockSeconds);
    EXPECT_DOUBLE_EQ(e.elapsedSecondsSum(), 0.25);
}

TEST(StreamSpeedEstimator, RebuiltBlocksCountAsOnTimeAndMoveTheReference) {
    StreamSpeedEstimator e;
    std::int64_t arrival = kSecond;
    for (int i = 0; i < 128; ++i) e.addBlock(0.01, arrival, false);
    // A rebuilt block: its arrival time is ignored, and the next received
    // block is measured from where the rebuilt one would have arrived.
    const std::int64_t ignored = 500 * kSecond;
    e.addBlock(0.01, ignored, true);
    EXPECT_DOUBLE_EQ(e.streamSecondsSum(), 0.01);
    EXPECT_DOUBLE_EQ(e.elapsedSecondsSum(), 0.01);
    e.addBlock(0.01, arrival + 30'000'000, false);
    EXPECT_DOUBLE_EQ(e.elapsedSecondsSum(), 0.01 + 0.02);

    // Arrival times that go backwards enter the sums as they are.
    e.addBlock(0.01, arrival, false);
    EXPECT_DOUBLE_EQ(e.elapsedSecondsSum(), 0.01 + 0.02 - 0.03);
}

TEST(StreamSpeedEstimator, DivisorAndResultLimits) {
    // Blocks of no stream time: the ratio divides by 1e-5.
    {
        auto e = std::make_unique<StreamSpeedEstimator>();
        std::int64_t arrival = 0;
        const double speed = feed(*e, kFirstValueBlock, 0.0, arrival, 10'000'000);
        // Every ratio is 655.36 s / 1e-5 s once the pair ring is full.
        EXPECT_NEAR(speed, 65536.0 / (65536.0 * 655.36 / 1e-5), 1e-12);
    }
    // Ratios that sum to less than 1 give 65,536 and no more.
    {
        auto e = std::make_unique<StreamSpeedEstimator>();
        std::int64_t arrival = 0;
        EXPECT_EQ(feed(*e, kFirstValueBlock, kBlockSeconds, arrival, 1), 65536.0);
    }
}

}  // namespace
