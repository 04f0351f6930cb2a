#pragma once
// An auto-reset event whose set never blocks: a real-time thread can set it
// on every block. Setting is one atomic exchange, plus a futex wake only while
// a thread waits. A set with nobody waiting stays pending until the next wait
// takes it; a second set while one is pending changes nothing; one set lets
// one waiter through.

#include <atomic>
#include <cstdint>

namespace platform {

class FutexEvent {
public:
    FutexEvent() = default;
    FutexEvent(const FutexEvent&) = delete;
    FutexEvent& operator=(const FutexEvent&) = delete;

    void set() noexcept;
    // True when the event was taken, false after `milliseconds` (0 or less: at once).
    bool waitFor(std::int64_t milliseconds) noexcept;

private:
    bool tryTake() noexcept;

    std::atomic<std::uint32_t> state_{0};
    std::atomic<std::int32_t> waiters_{0};
};

}  // namespace platform
