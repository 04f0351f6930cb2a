/*
 * Reads the POSIX real-time and monotonic clocks and converts between epoch seconds and local
 * calendar time. Two stateless adapters offer the same readings through the Clock and SteadyClock
 * interfaces; each is a function-local static, built on first use.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

std::int64_t wallTicks100ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The division drops the last two digits: 1 s and 250 ns become 10,000,000 + 2 = 10,000,002
    // ticks.
    return static_cast<std::int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

std::uint64_t steadyNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::tm localTime(std::int64_t secondsSince1970) {
    std::tm out{};
    const time_t t = static_cast<time_t>(secondsSince1970);
    localtime_r(&t, &out);
    return out;
}

std::int64_t fromLocalTime(std::tm local) {
    // A negative value makes mktime work out whether daylight saving applies; it normalises only
    // this by-value copy.
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&local));
}

namespace {
class SystemClock final : public Clock {
public:
    std::int64_t wallTicks() const override { return wallTicks100ns(); }
};
}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

namespace {
class SystemSteadyClock final : public SteadyClock {
public:
    std::int64_t nanoseconds() const override { return static_cast<std::int64_t>(steadyNanoseconds()); }
};
}  // namespace

const SteadyClock& systemSteadyClock() {
    static const SystemSteadyClock clock;
    return clock;
}

}  // namespace platform
