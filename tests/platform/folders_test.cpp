/*
 * Exercises the folder helpers against a real temporary directory: creating, listing and deleting,
 * with errno values as results and 0 for success. Each fixture test gets its own root, removed
 * afterwards, and sets file times explicitly so that listings can be compared exactly. The
 * remaining tests cover error texts, the home folder taken from HOME or the account, and the path
 * of the running program.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qx-folders-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string path(const std::string& name) const { return root_ + "/" + name; }

    void writeFile(const std::string& name, const std::string& content, std::int64_t modified) {
        // The temporary stream is closed at the end of this statement; a later flush would
        // overwrite the modification time set next.
        std::ofstream(path(name), std::ios::binary) << content;
        setModified(name, modified);
    }
    void setModified(const std::string& name, std::int64_t seconds) {
        // The first entry is the access time, the second the modification time.
        const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    }

    std::string root_;
};

TEST_F(Folders, MakeDirectoryCreatesOneLevelAndAcceptsAnExistingFolder) {
    EXPECT_EQ(platform::makeDirectory(path("log")), 0);
    EXPECT_TRUE(fs::is_directory(path("log")));
    EXPECT_EQ(platform::makeDirectory(path("log")), 0);
    EXPECT_EQ(platform::makeDirectory(path("missing/log")), ENOENT);
    writeFile("plain", "x", 1'600'000'000);
    // An existing folder counts as success, but a plain file under that name does not: the result
    // is ENOTDIR, where mkdir itself reports EEXIST.
    EXPECT_EQ(platform::makeDirectory(path("plain")), ENOTDIR);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(Folders, ListingGivesRegularFilesWithSixtyFourBitSizesAndTimes) {
    writeFile("quendrix_2021-03-05_03-00-00.log", "abc", 1'614'913'200);
    // A sparse file of 5 GiB: its size does not fit 32 bits.
    const std::int64_t bigSize = std::int64_t{5} << 30;
    {
        const int fd = open(path("big.log").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, bigSize), 0);
        close(fd);
    }
    setModified("big.log", std::int64_t{4'102'444'800});  // 2100-01-01, past 32 bits of seconds too
    ASSERT_EQ(mkdir(path("subfolder").c_str(), 0755), 0);
    // The link leads to a regular file, so a listing that followed links would return three
    // entries instead of two.
    ASSERT_EQ(symlink("big.log", path("link.log").c_str()), 0);

    std::vector<platform::FileEntry> files;
    ASSERT_EQ(platform::listRegularFiles(root_, files), 0);
    // Directory order is unspecified, so the entries are sorted before they are compared by index.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "big.log");
    EXPECT_EQ(files[0].size, bigSize);
    EXPECT_EQ(files[0].modifiedSeconds, 4'102'444'800);
    EXPECT_EQ(files[1].name, "quendrix_2021-03-05_03-00-00.log");
    EXPECT_EQ(files[1].size, 3);
    EXPECT_EQ(files[1].modifiedSeconds, 1'614'913'200);

    // The vector still holds two entries here; a failed listing must empty it and not leave the
    // old ones.
    EXPECT_EQ(platform::listRegularFiles(path("missing"), files), ENOENT);
    EXPECT_TRUE(files.empty());
}

TEST_F(Folders, RemoveFileDeletesAndReportsWhyNot) {
    writeFile("old.log", "x", 1'600'000'000);
    EXPECT_EQ(platform::removeFile(path("old.log")), 0);
    EXPECT_FALSE(fs::exists(path("old.log")));
    EXPECT_EQ(platform::removeFile(path("old.log")), ENOENT);
    ASSERT_EQ(mkdir(path("subfolder").c_str(), 0755), 0);
    // Only failure is required, because systems differ in the error for unlinking a directory
    // (EISDIR or EPERM).
    EXPECT_NE(platform::removeFile(path("subfolder")), 0);
    EXPECT_TRUE(fs::is_directory(path("subfolder")));
}

TEST(ErrorText, IsTheSystemMessageWithoutLineBreak) {
    EXPECT_EQ(platform::errorText(ENOENT), "No such file or directory");
    EXPECT_EQ(platform::errorText(EACCES), "Permission denied");
    const std::string unknown = platform::errorText(123456);
    EXPECT_NE(unknown.find("123456"), std::string::npos);
    EXPECT_LE(unknown.size(), 255u);
}

TEST(UserProfileFolder, IsHomeOrElseTheAccountsHomeFolder) {
    const char* saved = std::getenv("HOME");
    // Copied because the setenv calls below may invalidate the pointer from getenv.
    const std::string savedHome = saved ? saved : "";
    const passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);

    setenv("HOME", "/home/somebody", 1);
    EXPECT_EQ(platform::userProfileFolder(), "/home/somebody");
    // An empty HOME is treated like a missing one.
    setenv("HOME", "", 1);
    EXPECT_EQ(platform::userProfileFolder(), account->pw_dir);
    unsetenv("HOME");
    EXPECT_EQ(platform::userProfileFolder(), account->pw_dir);

    // If HOME was not set at the start, the unsetenv above has already restored that state.
    if (saved) setenv("HOME", savedHome.c_str(), 1);
}

TEST(ExecutablePath, NamesThisProgram) {
    const std::string path = platform::executablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // Ties the test to the name of its executable: renaming the build target means changing this
    // line.
    EXPECT_EQ(fs::path(path).filename(), "platform_tests");
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(platform::machineDataFolder(), "/var/lib");
}

}  // namespace
