#pragma once
// Waiting in a test for something another thread brings about. Any test
// folder may use it: it needs the standard library alone.

#include <chrono>
#include <thread>
#include <utility>

namespace qxtest {

// Polls `done` every millisecond until it holds; false once `limit` has passed
// without it. Callers keep their own limits: a loaded machine, or one under
// ThreadSanitizer, needs the generous ones.
template <typename Done, typename Rep, typename Period>
bool waitUntil(Done done, std::chrono::duration<Rep, Period> limit) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The same with the limit in seconds.
template <typename Done>
bool waitUntil(Done done, double seconds = 5.0) {
    return waitUntil(std::move(done), std::chrono::duration<double>(seconds));
}

}  // namespace qxtest
