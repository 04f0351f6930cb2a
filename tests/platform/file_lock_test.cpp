// The settings file's lock against a process that really holds it: another
// process's lock refuses this one and names that process; a holder killed
// outright leaves the lock free for the next.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file_lock.h"

namespace {

namespace fs = std::filesystem;
using platform::ExclusiveFileLock;

class LockFolder : public ::testing::Test {
protected:
    LockFolder() {
        std::string pattern = (fs::temp_directory_path() / "qx-lock-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
    }
    ~LockFolder() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // A child process that holds a write lock on `path` until it is killed;
    // returns once the lock is held.
    pid_t startHolder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            // Only system calls from here: the child holds the lock the way any process would.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            flock region{};
            region.l_type = F_WRLCK;
            region.l_whence = SEEK_SET;
            const char held = fd >= 0 && ::fcntl(fd, F_SETLK, &region) == 0 ? 1 : 0;
            (void)!::write(ready[1], &held, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char held = 0;
        const bool told = ::read(ready[0], &held, 1) == 1;
        ::close(ready[0]);
        return told && held == 1 ? child : -1;
    }

    fs::path folder_;
};

TEST_F(LockFolder, AnotherProcessHoldingTheLockIsNamedAndAKilledOneLeavesItFree) {
    const std::string path = (folder_ / "Quendrix_Decoder.ini.lock").string();
    const pid_t holder = startHolder(path);
    ASSERT_GT(holder, 0);
    {
        const ExclusiveFileLock refused(path);
        EXPECT_EQ(refused.state(), ExclusiveFileLock::State::HeldElsewhere);
        EXPECT_EQ(refused.holder(), holder);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    ExclusiveFileLock taken(path);
    EXPECT_EQ(taken.state(), ExclusiveFileLock::State::Held);
    // While this process holds it, the next process is refused and told who holds it.
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        flock region{};
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        const bool refused = fd >= 0 && ::fcntl(fd, F_SETLK, &region) != 0 && ::fcntl(fd, F_GETLK, &region) == 0 &&
                             region.l_pid == ::getppid();
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LockFolder, AFileThatCannotBeOpenedIsAFailureWithItsError) {
    const ExclusiveFileLock lock((folder_ / "missing" / "x.lock").string());
    EXPECT_EQ(lock.state(), ExclusiveFileLock::State::Failed);
    EXPECT_EQ(lock.error(), ENOENT);
}

// Another user may put a link where the lock file goes: it is not followed
// (no file of ours is created, opened or locked through it), and the failure
// carries the error the start-up warning names.
TEST_F(LockFolder, ALinkInPlaceOfTheLockFileIsRefused) {
    const fs::path ours = folder_ / "ours.ini";
    const fs::path lock = folder_ / "Quendrix_Decoder.ini.lock";
    for (const fs::path& target : {ours, folder_ / "missing"}) {
        std::error_code ignored;
        fs::remove(lock, ignored);
        if (target == ours) ::close(::open(ours.c_str(), O_WRONLY | O_CREAT, 0644));
        fs::create_symlink(target, lock);
        const ExclusiveFileLock refused(lock.string());
        EXPECT_EQ(refused.state(), ExclusiveFileLock::State::Failed) << target;
        EXPECT_EQ(refused.error(), ELOOP) << target;
    }
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

}  // namespace
