/*
 * Implements an auto-reset event and a counting semaphore, each guarded by one mutex with a
 * condition variable. The event counts a set as a release while some waiter still lacks one, and
 * otherwise keeps it as a single pending flag. The semaphore's waits loop until a unit or an abort
 * is there, then consume it in one shared step. Timed waits turn their duration into a capped
 * steady-clock deadline.
 */
#include "platform/sync.h"

#include <chrono>

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Seconds to a steady-clock deadline, whole nanoseconds, kept far from overflow.
SteadyClock::time_point deadlineAfter(double seconds) {
    constexpr double kLongestWaitSeconds = 100.0 * 365 * 86400;
    // The cap of 100 years is about 3.15e18 ns, below the 64-bit limit of about 9.22e18.
    const double clamped = seconds < kLongestWaitSeconds ? seconds : kLongestWaitSeconds;
    const auto nanoseconds = std::chrono::nanoseconds(static_cast<std::int64_t>(clamped * 1e9));
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(nanoseconds);
}

}  // namespace

// ---- AutoResetEvent ----

void AutoResetEvent::set() {
    {
        std::lock_guard lock(mutex_);
        // With 2 waiters and 1 release outstanding, another release is handed out; with 2 and 2
        // the set stays pending instead.
        if (waiters_ > releases_) {
            ++releases_;
        } else {
            signalled_ = true;
            return;
        }
    }
    condition_.notify_one();
}

bool AutoResetEvent::tryTake() {
    if (releases_ > 0) {
        --releases_;
        return true;
    }
    return false;
}

void AutoResetEvent::wait() {
    std::unique_lock lock(mutex_);
    if (signalled_) {
        signalled_ = false;
        return;
    }
    ++waiters_;
    condition_.wait(lock, [this] { return releases_ > 0; });
    // The release and the waiter are counted down under the same lock, so releases_ does not
    // exceed waiters_.
    tryTake();
    --waiters_;
}

bool AutoResetEvent::waitFor(std::int64_t milliseconds) {
    std::unique_lock lock(mutex_);
    if (signalled_) {
        signalled_ = false;
        return true;
    }
    if (milliseconds <= 0) {
        return false;
    }
    const auto deadline = deadlineAfter(static_cast<double>(milliseconds) / 1000.0);
    ++waiters_;
    condition_.wait_until(lock, deadline, [this] { return releases_ > 0; });
    // A set that was handed to this waiter just as its time ran out still counts.
    const bool taken = tryTake();
    --waiters_;
    return taken;
}

int AutoResetEvent::waitingThreads() const {
    std::lock_guard lock(mutex_);
    // A thread that was handed a set stays in waiters_ until it runs again, so outstanding
    // releases are subtracted.
    return waiters_ - releases_;
}

// ---- Semaphore ----

void Semaphore::post() { release(1); }

void Semaphore::release(int units) {
    if (units <= 0) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        count_ += units;
    }
    // Several units can serve several waiters, so all wake and each checks the count again under
    // the lock.
    condition_.notify_all();
}

void Semaphore::take() {
    waiting_ = false;
    if (abortRequested_) {
        abortRequested_ = false;
    } else {
        --count_;
    }
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    while (count_ <= 0 && !abortRequested_) {
        waiting_ = true;
        condition_.wait(lock);
    }
    take();
}

bool Semaphore::timedWait(double seconds) {
    std::unique_lock lock(mutex_);
    while (count_ <= 0 && !abortRequested_) {
        // Reached only without a unit or abort, so a zero time-out still takes what is there. The
        // negated test also sends NaN this way.
        if (!(seconds > 0)) {
            waiting_ = false;
            return false;
        }
        waiting_ = true;
        // Every wake-up without a unit waits the full time-out again.
        if (condition_.wait_until(lock, deadlineAfter(seconds)) == std::cv_status::timeout) {
            // The count is not checked again here; a unit posted at the last moment stays for the
            // next wait.
            waiting_ = false;
            return false;
        }
    }
    take();
    return true;
}

void Semaphore::cancel() {
    std::lock_guard lock(mutex_);
    if (waiting_) {
        abortRequested_ = true;
        condition_.notify_all();
    }
    // The woken thread consumes the abort rather than a unit, so the count does not drop below 0.
    count_ = 0;
}

void Semaphore::reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
}

int Semaphore::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool Semaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

bool Semaphore::abortRequested() const {
    std::lock_guard lock(mutex_);
    return abortRequested_;
}

}  // namespace platform
