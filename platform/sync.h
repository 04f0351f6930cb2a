#pragma once
// Wake-up primitives of the worker threads: an auto-reset event and a counting
// semaphore. Both measure their time-outs on the steady clock, so a step of the
// wall clock (time synchronisation, a GPS-locked box setting its clock) neither
// cuts a wait short nor stretches it.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// An event that lets exactly one waiter through per set: a set with nobody
// waiting stays pending until the next wait takes it; a second set while one is
// pending changes nothing; a set with several threads waiting releases one of
// them.
class AutoResetEvent {
public:
    explicit AutoResetEvent(bool initiallySet = false) : signalled_(initiallySet) {}
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void set();
    void wait();
    // True when the event was taken, false after `milliseconds` (0 or less: at once).
    bool waitFor(std::int64_t milliseconds);

    // Read-out for diagnostics and tests: threads blocked in a wait now.
    int waitingThreads() const;

private:
    bool tryTake();  // with mutex_ held

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    bool signalled_;
    int waiters_ = 0;
    int releases_ = 0;  // sets handed to threads already waiting, not yet taken
};

// A counting semaphore with an abort that releases a waiting thread without a
// unit. It is meant for one waiting thread at a time: `waiting` is one flag, not
// a count, and an abort releases one waiter.
//
// Stopping a waiter: `cancel` only aborts a thread that is already waiting; a
// thread that reaches its wait just after the cancel sleeps on. Owners therefore
// stop a worker by clearing its atomic running flag and then posting, and the
// worker tests the flag after every wait; the post stays counted, so the wake-up
// cannot be lost.
class Semaphore {
public:
    Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds one unit and wakes the waiters.
    void post();
    // Adds `units` units (none when not positive) and wakes the waiters.
    void release(int units);
    // Blocks until a unit is available or an abort is pending, then takes the
    // unit or consumes the abort; an abort goes first and leaves the unit.
    void wait();
    // As `wait`, but gives up after `seconds`: true when a unit was taken or an
    // abort consumed, false on time-out. With 0 or less it does not block. A
    // wake-up that finds no unit starts the full time-out again.
    bool timedWait(double seconds);
    // Aborts the thread waiting now, if any, and drops all units. With nobody
    // waiting it leaves no abort behind.
    void cancel();
    // Drops all units.
    void reset();

    // Read-outs for diagnostics and tests.
    int count() const;
    bool waiting() const;
    bool abortRequested() const;

private:
    void take();  // with mutex_ held, after the wait ended with a unit or an abort

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    int count_ = 0;
    bool waiting_ = false;
    bool abortRequested_ = false;
};

}  // namespace platform
