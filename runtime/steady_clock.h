#pragma once
// The steady clock of the packet and frame paths, in nanoseconds. Arrival times, the
// 1-, 6- and 9-second rules of the intake and the arrival watchdog all read the
// same clock, so tests can give them one they move by hand.

#include <atomic>
#include <cstdint>

class SteadyClock {
public:
    virtual ~SteadyClock() = default;
    // Monotonic nanoseconds; only differences mean anything.
    virtual std::int64_t nanoseconds() const = 0;
};

// The system's monotonic clock.
const SteadyClock& systemSteadyClock();

// A clock that shows what it is told.
class ManualSteadyClock final : public SteadyClock {
public:
    explicit ManualSteadyClock(std::int64_t start = 0) : now_(start) {}
    std::int64_t nanoseconds() const override { return now_.load(); }
    void set(std::int64_t nanoseconds) { now_.store(nanoseconds); }
    void advanceSeconds(double seconds) { now_.fetch_add(static_cast<std::int64_t>(seconds * 1e9)); }

private:
    std::atomic<std::int64_t> now_;
};

