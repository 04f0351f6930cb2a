/*
 * Sends real signals to the test process and checks that the installed handler receives them as
 * event numbers, that a signal sent while no handler is installed stays pending, and that a
 * declined event ends the process. The fixture's handler stores each event under a mutex and wakes
 * the test, which waits for a given count.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace {

class ConsoleEvents : public ::testing::Test {
protected:
    // The handler captures this fixture, so it must be gone before the mutex and the vector are
    // destroyed.
    void TearDown() override { platform::uninstallConsoleHandler(); }

    bool install(bool handled) {
        return platform::installConsoleHandler([this, handled](std::uint32_t event) {
            {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
            }
            arrived_.notify_all();
            return handled;
        });
    }

    // The events seen once `count` of them have arrived (or after a few seconds).
    std::vector<std::uint32_t> events(std::size_t count) {
        std::unique_lock lock(mutex_);
        // On a timeout the shorter list is returned, so the caller's comparison fails instead of
        // hanging.
        arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::uint32_t> events_;
};

TEST_F(ConsoleEvents, SignalsToTheProcessReachTheHandlerAsConsoleEvents) {
    ASSERT_TRUE(install(true));
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    std::size_t sent = 0;
    for (const int signal : signals) {
        ASSERT_EQ(kill(getpid(), signal), 0);
        // One at a time: signals of different numbers pending together may be
        // taken in any order.
        ASSERT_EQ(events(++sent).size(), sent);
    }
    // In sending order: SIGTERM gives 6, SIGINT 0, SIGHUP 2 and SIGQUIT 1.
    const std::vector<std::uint32_t> expected = {6, 0, 2, 1};
    EXPECT_EQ(events(4), expected);
}

TEST_F(ConsoleEvents, UninstallStopsTheThreadAndASignalWaitsForTheNextInstall) {
    ASSERT_TRUE(install(true));
    platform::uninstallConsoleHandler();
    ASSERT_EQ(kill(getpid(), SIGINT), 0);  // blocked and pending, the process lives on
    ASSERT_TRUE(install(true));
    EXPECT_EQ(events(1), std::vector<std::uint32_t>{platform::kConsoleInterrupt});
}

TEST_F(ConsoleEvents, BrokenPipesAreIgnored) {
    platform::blockConsoleSignals();
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_IGN);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Without a reader, the write raises SIGPIPE, which would kill the process by default;
    // ignored, it leaves only EPIPE.
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

[[noreturn]] void declineAnEvent() {
    platform::installConsoleHandler([](std::uint32_t) { return false; });
    kill(getpid(), SIGTERM);
    // Reached only while the signal has not yet ended the process; the normal exit afterwards
    // makes the death test fail.
    sleep(10);
    _exit(0);
}

TEST(ConsoleEventsDeclined, ADeclinedEventEndsTheProcessAsTheSignalWould) {
    // This style runs the child as a fresh start of the test program, so no threads of earlier
    // tests matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(declineAnEvent(), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
