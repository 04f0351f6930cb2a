#pragma once
// Clocks of the decoder: the precise wall clock in 100-ns ticks since 1970 (log
// records, rotation times), a steady clock, the performance counter and local
// time. Time rules that depend on the wall clock take a `Clock` so that tests
// can run them at any moment (03:00, a daylight-saving day); those that depend on
// the steady clock take a `SteadyClock` for the same reason.

#include <atomic>
#include <cstdint>
#include <ctime>

namespace platform {

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

// 100-ns ticks since 1970-01-01 00:00:00 UTC.
std::int64_t wallTicks100ns();
// Monotonic nanoseconds; only differences mean anything.
std::uint64_t steadyNanoseconds();

// Local calendar time of a moment in whole seconds since 1970 (tm_year is years
// since 1900, tm_mon 0 to 11, as in <ctime>).
std::tm localTime(std::int64_t secondsSince1970);
// The inverse, with the C library's handling of daylight saving (tm_isdst = -1).
std::int64_t fromLocalTime(std::tm local);

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t wallTicks() const = 0;
};

// The real wall clock.
Clock& systemClock();

// A clock that shows what it is told: for tests of time rules. Thread-safe: a
// test thread moves it while the logger's thread reads it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t ticks = 0) : ticks_(ticks) {}
    std::int64_t wallTicks() const override { return ticks_.load(); }
    void set(std::int64_t ticks) { ticks_.store(ticks); }
    void advanceSeconds(double seconds) { ticks_.fetch_add(static_cast<std::int64_t>(seconds * kTicksPerSecond)); }

private:
    std::atomic<std::int64_t> ticks_;
};

// The steady clock of the packet and frame paths, in nanoseconds. Arrival times, the
// 1-, 6- and 9-second rules of the intake and the arrival watchdog all read the
// same clock, so tests can give them one they move by hand.
class SteadyClock {
public:
    virtual ~SteadyClock() = default;
    // Monotonic nanoseconds; only differences mean anything.
    virtual std::int64_t nanoseconds() const = 0;
};

// The system's monotonic clock (`steadyNanoseconds`).
const SteadyClock& systemSteadyClock();

// A steady clock that shows what it is told. Thread-safe: a test thread moves it
// while the clock's readers run on theirs.
class ManualSteadyClock final : public SteadyClock {
public:
    explicit ManualSteadyClock(std::int64_t start = 0) : now_(start) {}
    std::int64_t nanoseconds() const override { return now_.load(); }
    void set(std::int64_t nanoseconds) { now_.store(nanoseconds); }
    void advanceSeconds(double seconds) { now_.fetch_add(static_cast<std::int64_t>(seconds * 1e9)); }

private:
    std::atomic<std::int64_t> now_;
};

}  // namespace platform
