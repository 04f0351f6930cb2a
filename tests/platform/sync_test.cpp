#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <thread>

namespace {

using platform::AutoResetEvent;
using platform::Semaphore;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Blocks until `ready` holds, polling briefly; a hang here means the other
// thread never got where it was going.
template <class Ready>
void waitUntil(Ready ready) {
    const auto start = Clock::now();
    while (!ready()) {
        ASSERT_LT(secondsSince(start), 10.0) << "the other thread never got there";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(Semaphore, UnitsPostedBeforeWaitingAreTakenOneByOne) {
    Semaphore semaphore;
    semaphore.post();
    semaphore.post();
    semaphore.post();
    for (int left = 2; left >= 0; --left) {
        semaphore.wait();
        EXPECT_EQ(semaphore.count(), left);
    }
    EXPECT_FALSE(semaphore.timedWait(0));

    semaphore.release(3);
    semaphore.release(0);
    semaphore.release(-2);
    EXPECT_EQ(semaphore.count(), 3);
    semaphore.reset();
    EXPECT_EQ(semaphore.count(), 0);
}

TEST(Semaphore, CancelReleasesTheWaitingThread) {
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "timedWait" : "wait");
        Semaphore semaphore;
        std::atomic<int> result{-1};
        std::thread waiter([&] {
            if (timed) {
                result = semaphore.timedWait(30.0) ? 1 : 0;
            } else {
                semaphore.wait();
                result = 1;
            }
        });
        waitUntil([&] { return semaphore.waiting(); });
        semaphore.cancel();
        waiter.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(semaphore.count(), 0);
        EXPECT_FALSE(semaphore.abortRequested());
        EXPECT_FALSE(semaphore.waiting());
    }
}

TEST(Semaphore, CancelWithNobodyWaitingOnlyDropsTheUnits) {
    Semaphore semaphore;
    semaphore.release(3);
    semaphore.cancel();
    EXPECT_EQ(semaphore.count(), 0);
    EXPECT_FALSE(semaphore.abortRequested());
    // So the next wait waits for the next post.
    EXPECT_FALSE(semaphore.timedWait(0.01));
    semaphore.post();
    EXPECT_TRUE(semaphore.timedWait(0.01));
}

TEST(Semaphore, PendingAbortIsConsumedBeforeAUnit) {
    Semaphore semaphore;
    std::thread waiter([&] { semaphore.wait(); });
    waitUntil([&] { return semaphore.waiting(); });
    // Whether the waiter wakes before or after the post, it leaves with the abort
    // and the unit stays.
    semaphore.cancel();
    semaphore.post();
    waiter.join();
    EXPECT_EQ(semaphore.count(), 1);
    EXPECT_FALSE(semaphore.abortRequested());
}

TEST(Semaphore, TimedWaitWithoutTimeDoesNotBlock) {
    for (const double seconds : {0.0, -1.0, -1e300, std::nan("")}) {
        SCOPED_TRACE(seconds);
        Semaphore semaphore;
        const auto start = Clock::now();
        EXPECT_FALSE(semaphore.timedWait(seconds));
        EXPECT_FALSE(semaphore.waiting());
        semaphore.post();
        EXPECT_TRUE(semaphore.timedWait(seconds));
        EXPECT_EQ(semaphore.count(), 0);
        EXPECT_LT(secondsSince(start), 1.0);
    }
}

TEST(Semaphore, TimedWaitTimesOutAndKeepsState) {
    Semaphore semaphore;
    const auto start = Clock::now();
    EXPECT_FALSE(semaphore.timedWait(0.05));
    EXPECT_GE(secondsSince(start), 0.05);
    EXPECT_FALSE(semaphore.waiting());
    EXPECT_EQ(semaphore.count(), 0);
}

TEST(Semaphore, WakeUpWithoutUnitWaitsTheFullTimeOutAgain) {
    constexpr double kTimeOut = 0.2;
    constexpr double kWakeAfter = 0.1;
    // The unit is posted and at once dropped again, so the waiter almost always
    // wakes to find nothing; a round where it was quick enough to take the unit
    // proves nothing and is run again.
    for (int round = 0; round < 20; ++round) {
        Semaphore semaphore;
        bool taken = false;
        double elapsed = 0;
        std::thread waiter([&] {
            const auto start = Clock::now();
            taken = semaphore.timedWait(kTimeOut);
            elapsed = secondsSince(start);
        });
        waitUntil([&] { return semaphore.waiting(); });
        std::this_thread::sleep_for(std::chrono::duration<double>(kWakeAfter));
        semaphore.post();
        semaphore.reset();
        waiter.join();
        if (!taken) {
            EXPECT_GE(elapsed, kWakeAfter + kTimeOut);
            return;
        }
    }
    GTEST_SKIP() << "the waiter took the unit in every round";
}

// The way owners stop a worker: clear the running flag, then post. The post is
// counted, so it cannot be lost even when it comes before the worker waits.
TEST(Semaphore, ClearingTheFlagThenPostingAlwaysStopsTheWorker) {
    for (int round = 0; round < 2000; ++round) {
        // Shared with the worker, so that a worker that never ends can be left
        // behind: the test then fails instead of hanging in the join.
        struct Shared {
            Semaphore wakeup;
            std::atomic<bool> running{true};
            std::promise<void> ended;
        };
        auto shared = std::make_shared<Shared>();
        std::future<void> ended = shared->ended.get_future();
        std::thread worker([shared] {
            while (shared->running.load()) {
                shared->wakeup.wait();
            }
            shared->ended.set_value();
        });
        if (round % 2 == 1) {
            std::this_thread::yield();
        }
        shared->running = false;
        shared->wakeup.post();
        if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            worker.detach();
            FAIL() << "the worker still waits after the stop, round " << round;
        }
        worker.join();
    }
}

TEST(AutoResetEvent, ASetWithNobodyWaitingIsTakenByOneWait) {
    AutoResetEvent event;
    EXPECT_FALSE(event.waitFor(0));
    event.set();
    event.set();
    EXPECT_TRUE(event.waitFor(0));
    EXPECT_FALSE(event.waitFor(0));

    AutoResetEvent initiallySet(true);
    initiallySet.wait();
    EXPECT_FALSE(initiallySet.waitFor(-5));
}

TEST(AutoResetEvent, WaitForTimesOut) {
    AutoResetEvent event;
    const auto start = Clock::now();
    EXPECT_FALSE(event.waitFor(30));
    EXPECT_GE(secondsSince(start), 0.03);
    EXPECT_EQ(event.waitingThreads(), 0);
}

TEST(AutoResetEvent, EachSetReleasesOneWaitingThread) {
    AutoResetEvent event;
    std::atomic<int> released{0};
    std::thread first([&] { released += event.waitFor(30'000) ? 1 : 0; });
    std::thread second([&] {
        event.wait();
        ++released;
    });
    waitUntil([&] { return event.waitingThreads() == 2; });
    event.set();
    waitUntil([&] { return released.load() == 1; });
    EXPECT_EQ(event.waitingThreads(), 1);
    // Two sets in a row while one thread waits: one releases it, the other stays
    // pending for the next wait.
    event.set();
    event.set();
    first.join();
    second.join();
    EXPECT_EQ(released, 2);
    EXPECT_TRUE(event.waitFor(0));
    EXPECT_FALSE(event.waitFor(0));
}

}  // namespace
