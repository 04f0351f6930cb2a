#include "soundcard/jack_client_opening.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

// The lock is between processes: a child tries for it while the parent holds
// it, and again once the parent let it go.
TEST(JackClientOpening, AnOpeningWaitsForAnotherProcesssAndGoesAheadWithoutItWhenKeptWaiting) {
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    char byte = 0;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code: 1 when the try made while the parent held the lock waited
        // and went ahead without it, plus 2 when the one made after the
        // parent's release got it.
        (void)::read(toChild[0], &byte, 1);
        const auto start = std::chrono::steady_clock::now();
        const bool first = JackClientOpening(100ms).held();
        const bool waited = std::chrono::steady_clock::now() - start >= 100ms;
        (void)::write(toParent[1], &byte, 1);
        (void)::read(toChild[0], &byte, 1);
        const bool second = JackClientOpening(5s).held();
        ::_exit((!first && waited ? 1 : 0) + (second ? 2 : 0));
    }
    auto opening = std::make_unique<JackClientOpening>();
    EXPECT_TRUE(opening->held());
    ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
    ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
    opening.reset();
    ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    for (const int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

}  // namespace
