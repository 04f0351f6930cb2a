#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Clock, LocalTimeRoundTripsAcrossDaylightSavingInAmsterdam) {
    setenv("TZ", "Europe/Amsterdam", 1);
    tzset();
    // 2021-03-28 01:30:00 UTC is 03:30 CEST, just after the clocks went forward.
    const std::int64_t t = 1616895000;
    const std::tm local = platform::localTime(t);
    EXPECT_EQ(local.tm_hour, 3);
    EXPECT_EQ(local.tm_min, 30);
    EXPECT_EQ(platform::fromLocalTime(local), t);
    unsetenv("TZ");
    tzset();
}

TEST(Clock, WallTicksAreHundredNanosecondsSince1970) {
    const std::int64_t ticks = platform::wallTicks100ns();
    const std::int64_t seconds = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_NEAR(static_cast<double>(ticks / platform::kTicksPerSecond), static_cast<double>(seconds), 2.0);
}

// Arrival times in packet records come from steadyNanoseconds in places and from
// the injected clock in others: both must be one time line.
TEST(Clock, SystemSteadyClockReadsSteadyNanoseconds) {
    const auto before = static_cast<std::int64_t>(platform::steadyNanoseconds());
    const std::int64_t read = platform::systemSteadyClock().nanoseconds();
    const auto after = static_cast<std::int64_t>(platform::steadyNanoseconds());
    EXPECT_LE(before, read);
    EXPECT_LE(read, after);
}

}  // namespace
