#include "soundcard/jack_client_opening.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/log_capture.h"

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

// The lock file lies in a folder every user may write: a link put in its
// place is not followed, so the file it points at is neither created nor
// opened, and the opening says so and goes ahead without the lock.
TEST(JackClientOpening, ALinkInPlaceOfTheLockFileIsNotFollowedAndSaysSo) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "qx-jack-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const fs::path ours = folder / "ours";
    const fs::path lock = folder / "clients.lock";
    {
        std::ofstream(ours) << "kept";
    }
    for (const fs::path& target : {ours, folder / "missing"}) {
        fs::remove(lock);
        fs::create_symlink(target, lock);
        qxtest::CapturedLog log(QuendrixLogger::Delivery::kInPlace);
        EXPECT_FALSE(JackClientOpening(lock.string(), 10ms, &log.logger).held()) << target;
        EXPECT_EQ(log.drainTexts(),
                  std::vector<std::string>{"Cannot lock " + lock.string() +
                                           ": a symbolic link, which is not followed; the JACK client opens "
                                           "without it"});
        EXPECT_FALSE(fs::exists(folder / "missing"));
    }
    EXPECT_EQ(fs::file_size(ours), 4u);
    // A plain file in its place is locked as ever.
    fs::remove(lock);
    EXPECT_TRUE(JackClientOpening(lock.string(), 10ms, nullptr).held());
    fs::remove_all(folder);
}

}  // namespace
