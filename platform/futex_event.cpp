/*
 * Implements an auto-reset event on one 32-bit word, 1 for set and 0 for not set, with a count of
 * waiters beside it. Setting enters the kernel only when the word was 0 and a waiter is counted.
 * Waiting takes the event by swapping 1 back to 0, or sleeps on the word until its deadline.
 */
#include "platform/futex_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

namespace platform {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "futex word must be a plain 32-bit word");

std::uint32_t* word(std::atomic<std::uint32_t>& value) { return reinterpret_cast<std::uint32_t*>(&value); }

}  // namespace

void FutexEvent::set() noexcept {
    // Sequential consistency pairs this store and load with the waiter's count, then check: either
    // the count is seen here or the waiter sees the 1, so no wake-up is lost.
    if (state_.exchange(1, std::memory_order_seq_cst) == 0 && waiters_.load(std::memory_order_seq_cst) > 0) {
        ::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

bool FutexEvent::tryTake() noexcept {
    std::uint32_t expected = 1;
    return state_.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
}

bool FutexEvent::waitFor(std::int64_t milliseconds) noexcept {
    if (tryTake()) {
        return true;
    }
    if (milliseconds <= 0) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    bool taken = false;
    for (;;) {
        if (tryTake()) {
            taken = true;
            break;
        }
        // Recomputed on each pass, so an early wake-up, or another waiter taking the event first,
        // does not lengthen the total wait.
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            break;
        }
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec relative{};
        relative.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
        relative.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
        // Sleeps only while the word still reads 0 (not set); a set in between
        // makes the call return at once.
        ::syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, 0, &relative, nullptr, 0);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return taken;
}

}  // namespace platform
