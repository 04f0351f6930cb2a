// The sound card's speed measured from callback times: warm-up, the two
// windows, the first value and its accuracy, and what a reset keeps.

#include <gtest/gtest.h>

#include <memory>

#include "soundcard/soundcard_speed_estimator.h"

namespace {

constexpr double kBlockSeconds = 1024.0 / 192000.0;

// Feeds `count` callbacks of 1024 frames whose intervals are `stretch` times
// their nominal length, asking for the speed once per callback as the outputs
// do; returns the callback (counted from 1) that brought the first value.
struct Feeder {
    SoundcardSpeedEstimator& estimator;
    double stretch = 1.0;
    std::int64_t time = 1'000'000'000;
    int calls = 0;
    int firstValueAt = 0;
    double last = 0.0;

    void run(int count) {
        for (int i = 0; i < count; ++i) {
            time += static_cast<std::int64_t>(kBlockSeconds * stretch * 1e9 + 0.5);
            estimator.addBlock(kBlockSeconds, time);
            ++calls;
            last = estimator.cachedSpeed();
            if (last > 0.0 && firstValueAt == 0) firstValueAt = calls;
        }
    }
};

TEST(SpeedEstimator, FirstValueComesWithThe65663rdCallbackAndMeasuresTheCardsClock) {
    struct Case {
        double stretch;
        double expected;
    };
    for (const Case c : {Case{1.0, 1.0}, Case{1.01, 1.0 / 1.01}, Case{0.99, 1.0 / 0.99}}) {
        SCOPED_TRACE(c.stretch);
        auto estimator = std::make_unique<SoundcardSpeedEstimator>();
        Feeder feeder{*estimator, c.stretch};
        feeder.run(65'662);
        EXPECT_EQ(feeder.firstValueAt, 0);
        EXPECT_DOUBLE_EQ(feeder.last, -1.0);
        feeder.run(1);
        EXPECT_EQ(feeder.firstValueAt, 65'663);
        EXPECT_NEAR(feeder.last, c.expected, 1e-6);
    }
}

TEST(SpeedEstimator, WarmUpSkips128CallbacksAndAResetKeepsTheLastTime) {
    auto estimator = std::make_unique<SoundcardSpeedEstimator>();
    Feeder feeder{*estimator};
    feeder.run(128);
    EXPECT_EQ(estimator->skipCount(), 0);
    EXPECT_DOUBLE_EQ(estimator->elapsedSum(), 0.0);
    feeder.run(1);  // measured from the 128th
    EXPECT_NEAR(estimator->elapsedSum(), kBlockSeconds, 1e-9);
    EXPECT_NEAR(estimator->nominalSum(), kBlockSeconds, 1e-15);

    feeder.run(40'000);
    EXPECT_TRUE(estimator->pairsFull());
    estimator->reset();
    EXPECT_DOUBLE_EQ(estimator->speed(), -1.0);
    EXPECT_FALSE(estimator->pairsFull());
    EXPECT_DOUBLE_EQ(estimator->nominalSum(), 0.0);
    // After the reset the sums start again from zero, old entries are
    // overwritten without being subtracted: the speed is exact again.
    feeder.stretch = 1.02;
    feeder.firstValueAt = 0;
    feeder.calls = 0;
    feeder.run(65'663);
    EXPECT_EQ(feeder.firstValueAt, 65'663);
    EXPECT_NEAR(feeder.last, 1.0 / 1.02, 1e-6);
}

TEST(SpeedEstimator, EmptyCallbacksAndClockStepsStayBounded) {
    auto estimator = std::make_unique<SoundcardSpeedEstimator>();
    std::int64_t time = 0;
    // Callbacks of 0 frames: the nominal sum stays 0 and is divided by 1e-5.
    for (int i = 0; i < 128 + 32'768 + 32'768; ++i) {
        time += 1000;
        estimator->addBlock(0.0, time);
        (void)estimator->cachedSpeed();
    }
    // ratio = 32768e-6 / 1e-5 per entry: the speed is its reciprocal, finite and positive.
    EXPECT_NEAR(estimator->speed(), 1e-5 / (32'768 * 1e-6), 1e-9);
}

}  // namespace
