/*
 * Drives the log sink through whole days with a hand-set clock and checks the files it leaves on
 * disk. A written line is what makes the sink act: it opens the first file, and it rotates when
 * the 03:00 moment has passed or the open file is over its size limit. Each new file also brings a
 * pruning of the folder, oldest files first. The tests set the time with at, send text with line,
 * and read a file back after a flush, a rotation or the sink's end, since before that the text may
 * not have reached the disk.
 */
#include "runtime/file_log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/support/log_test_support.h"

namespace {

namespace fs = std::filesystem;
using QuendrixLogger::FileLogSink;
using logtest::filesIn;
using logtest::readFile;
using logtest::ticksOfSeconds;

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kDay = 86'400;

// Moments in Europe/Amsterdam, seconds since 1970.
constexpr std::int64_t kMarch5At142307 = 1614950587;  // 2021-03-05 14:23:07 CET
constexpr std::int64_t kMarch6At3 = 1614996000;       // 2021-03-06 03:00:00 CET
constexpr std::int64_t kMarch27At10 = 1616835600;     // 2021-03-27 10:00:00 CET, the day before summer time
// This is 1,800 s before the planned rotation; local time has already passed 03:00, yet no
// rotation may happen.
constexpr std::int64_t kMarch28At0330 = 1616895000;   // 2021-03-28 03:30:00 CEST
constexpr std::int64_t kMarch28At4 = 1616896800;      // 2021-03-28 04:00:00 CEST
constexpr std::int64_t kMarch29At3 = 1616979600;      // 2021-03-29 03:00:00 CEST
constexpr std::int64_t kOct30At10 = 1635580800;       // 2021-10-30 10:00:00 CEST, the day before winter time
// In the autumn night 02:30 comes twice; this one is 1,800 s before the second 02:00.
constexpr std::int64_t kOct31At0230Summer = 1635640200;  // 2021-10-31 02:30:00 CEST (the first 02:30)
constexpr std::int64_t kOct31At2Winter = 1635642000;  // 2021-10-31 02:00:00 CET (the second 02:00)
constexpr std::int64_t kOct31At3 = 1635645600;        // 2021-10-31 03:00:00 CET
constexpr std::int64_t kNov1At3 = 1635732000;         // 2021-11-01 03:00:00 CET

// A file of `size` bytes that takes no disk space, last modified at `modified`.
void makeSparseFile(const std::string& path, std::int64_t size, std::int64_t modified) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
    // The time is set last, because changing the length would set it to the present again. The two
    // entries are access and modification time.
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void setModified(const std::string& path, std::int64_t modified) {
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The sink refers to the clock rather than copying it, so a test can move the time after the sink
// is built. Names and rotation times are local, so the zone has to be fixed, and tmp stands before
// folder because folder is built from it.
class FileLogSinkTest : public ::testing::Test {
protected:
    void at(std::int64_t seconds, std::int64_t extraTicks = 0) { clock.set(ticksOfSeconds(seconds) + extraTicks); }
    static void line(FileLogSink& sink, const std::string& text) { sink.write(text.c_str(), text.size()); }
    std::string logFile(const std::string& stamp) const { return folder + "/quendrix_" + stamp + ".log"; }

    logtest::ScopedTimeZone zone{"Europe/Amsterdam"};
    logtest::TempFolder tmp;
    std::string folder = tmp / "logs";
    platform::ManualClock clock;
};

TEST_F(FileLogSinkTest, FirstLineCreatesTheFolderAndOpensAFileNamedAfterItsTime) {
    FileLogSink sink(folder, "quendrix", 4096, clock);
    at(kMarch5At142307, 5'000'000);
    EXPECT_FALSE(fs::exists(folder));  // nothing on disk before a line
    // Zero means that no rotation is planned, as there is no open file yet.
    EXPECT_EQ(sink.nextRotation(), 0);

    line(sink, "one\n");
    EXPECT_EQ(sink.currentFileName(), logFile("2021-03-05_14-23-07"));
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"quendrix_2021-03-05_14-23-07.log"});
    EXPECT_EQ(sink.nextRotation(), ticksOfSeconds(kMarch6At3));

    line(sink, "two\n");
    sink.flush();
    EXPECT_EQ(readFile(logFile("2021-03-05_14-23-07")), "one\ntwo\n");
}

TEST_F(FileLogSinkTest, RotatesWithTheFirstLineAfterThreeOClock) {
    {
        FileLogSink sink(folder, "quendrix", 4096, clock);
        at(kMarch5At142307);
        line(sink, "a\n");
        at(kMarch6At3 - 1);  // 02:59:59
        line(sink, "b\n");
        at(kMarch6At3);  // exactly the rotation time: not yet
        line(sink, "c\n");
        EXPECT_EQ(filesIn(folder).size(), 1u);

        at(kMarch6At3, 1);  // the first moment after 03:00:00
        line(sink, "d\n");
        EXPECT_EQ(sink.nextRotation(), ticksOfSeconds(kMarch6At3 + kDay));

        // A quiet night: the next file is named after the first line that comes.
        at(kMarch6At3 + kDay + 4 * 3600 + 15 * 60 + 42);
        line(sink, "e\n");
    }
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"quendrix_2021-03-05_14-23-07.log",
                                                         "quendrix_2021-03-06_03-00-00.log",
                                                         "quendrix_2021-03-07_07-15-42.log"}));
    // The closing line goes into the old file, and the line that caused the rotation goes into the
    // new one. The last file is closed by the sink's end, not by a rotation, so it lacks the
    // closing line.
    EXPECT_EQ(readFile(logFile("2021-03-05_14-23-07")), "a\nb\nc\nRotating log...\n");
    EXPECT_EQ(readFile(logFile("2021-03-06_03-00-00")), "d\nRotating log...\n");
    EXPECT_EQ(readFile(logFile("2021-03-07_07-15-42")), "e\n");
}

TEST_F(FileLogSinkTest, DaylightSavingDaysRotateADayAfterThePreviousRotationThenAtThreeAgain) {
    struct Case {
        const char* name;
        std::int64_t firstLine;
        std::int64_t rotation;  // 86,400 s after 03:00 of the day before
        std::int64_t quietLine; // before the rotation, local time already past 03:00 or not
        const char* rotatedName;
        std::int64_t following;
    };
    // The rotation is planned as the day's 03:00 plus 86,400 s. When the clocks go forward that is
    // 04:00 summer time, and the next 03:00 is 23 hours away. When they go back it is 02:00 winter
    // time, and 03:00 of the same day follows an hour later.
    const Case cases[] = {
        {"clocks forward", kMarch27At10, kMarch28At4, kMarch28At0330, "2021-03-28_04-00-01", kMarch29At3},
        {"clocks back", kOct30At10, kOct31At2Winter, kOct31At0230Summer, "2021-10-31_02-00-01", kOct31At3},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder = tmp / ("logs" + std::to_string(index++));
        FileLogSink sink(folder, "quendrix", 4096, clock);
        at(c.firstLine);
        line(sink, "first\n");
        EXPECT_EQ(sink.nextRotation(), ticksOfSeconds(c.rotation));
        at(c.quietLine);
        line(sink, "quiet\n");
        EXPECT_EQ(filesIn(folder).size(), 1u);
        at(c.rotation + 1);
        line(sink, "rotated\n");
        EXPECT_EQ(sink.currentFileName(), logFile(c.rotatedName));
        EXPECT_EQ(sink.nextRotation(), ticksOfSeconds(c.following));
    }

    // After the autumn rotation at 02:00 the day's 03:00 still comes, then 03:00 every day.
    FileLogSink sink(folder, "quendrix", 4096, clock);
    // The folder is still that of the autumn case, where the name for 02:00:01 is already taken;
    // only the name after 03:00 is checked.
    at(kOct31At2Winter + 1);
    line(sink, "x\n");
    at(kOct31At3 + 1);
    line(sink, "y\n");
    EXPECT_EQ(sink.currentFileName(), logFile("2021-10-31_03-00-01"));
    EXPECT_EQ(sink.nextRotation(), ticksOfSeconds(kNov1At3));
}

TEST_F(FileLogSinkTest, PruningDeletesTheOldestFilesWhileTheFolderIsOverItsLimit) {
    struct Case {
        const char* name;
        int files;
        std::int64_t fileSize;
        std::int32_t limitMiB;
        int deleted;
    };
    // Pruning goes on while the total is above the limit. Ten files make 4200 MiB against 4096,
    // and one deletion leaves 3780. Twelve make 5040, then 4620, 4200 and 3780, so three go. Eight
    // of 512 make exactly 4096 and all stay. In the last case 150 MiB against 1 would take more
    // deletions, but they stop at 100.
    const Case cases[] = {
        {"ten files of 420 MiB", 10, 420 * kMiB, 4096, 1},
        {"twelve files of 420 MiB take three passes", 12, 420 * kMiB, 4096, 3},
        {"total equal to the limit", 8, 512 * kMiB, 4096, 0},
        {"files beyond 2 GiB", 2, 2500 * kMiB, 4096, 1},
        {"one file of 5 GiB", 1, 5120 * kMiB, 4096, 1},
        {"at most 100 deletions per new file", 150, kMiB, 1, 100},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder = tmp / ("logs" + std::to_string(index++));
        fs::create_directory(folder);
        std::vector<std::string> names;
        for (int i = 0; i < c.files; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%03d", i);
            names.push_back(name);
            // Any file in the folder counts, whatever its name; f000 is the oldest.
            makeSparseFile(folder + "/" + name, c.fileSize, kMarch5At142307 - (c.files - i) * 3600);
        }
        // Subfolders are neither counted nor deleted.
        fs::create_directory(folder + "/archive");
        // This is 5 GiB and older than the files beside the subfolder: if subfolders counted, it
        // would force deletions and be the first to go.
        makeSparseFile(folder + "/archive/big", 5120 * kMiB, kMarch5At142307 - 100 * kDay);
        setModified(folder + "/archive", kMarch5At142307 - 100 * kDay);

        FileLogSink sink(folder, "quendrix", c.limitMiB, clock);
        at(kMarch5At142307);
        line(sink, "x\n");

        std::vector<std::string> expected(names.begin() + c.deleted, names.end());
        expected.push_back("quendrix_2021-03-05_14-23-07.log");
        EXPECT_EQ(filesIn(folder), expected);
        EXPECT_TRUE(fs::exists(folder + "/archive/big"));
    }
}

// A day's file cannot grow without end: the first line after the open file has
// passed its size limit closes it and opens the next one, numbered when the
// name of the second is taken, and each new file prunes the folder. The
// rotation at 03:00 goes on as before.
TEST_F(FileLogSinkTest, FilePastItsSizeLimitGivesWayToANewFileAndTheFolderIsPruned) {
    constexpr std::int64_t kCap = 64 * 1024;
    constexpr int kLinesPerFile = 656;  // 100-byte lines: 65,600 bytes pass the cap
    // Fourteen files hold about 918,400 bytes, under the folder limit of 1,048,576. With even one
    // old file of 409,600 they would be over it, so both old files go and no new one does.
    constexpr int kNewFiles = 14;
    fs::create_directory(folder);
    // Two old files of 400 KiB: with a folder limit of 1 MiB they go once the
    // new files push the folder past it.
    makeSparseFile(folder + "/quendrix_2021-03-01_03-00-00.log", 400 * 1024, kMarch5At142307 - 4 * kDay);
    makeSparseFile(folder + "/quendrix_2021-03-02_03-00-00.log", 400 * 1024, kMarch5At142307 - 3 * kDay);

    const std::string text = std::string(99, 'x') + "\n";
    std::vector<std::string> expected;
    {
        FileLogSink sink(folder, "quendrix", 1, clock, kCap);
        at(kMarch5At142307);
        for (int f = 0; f < kNewFiles; ++f) {
            for (int i = 0; i < kLinesPerFile; ++i) line(sink, text);
            // The clock stands still, so all fourteen files want the same name and the later ones
            // get _1 to _13.
            const std::string name = f == 0 ? "quendrix_2021-03-05_14-23-07.log"
                                            : "quendrix_2021-03-05_14-23-07_" + std::to_string(f) + ".log";
            EXPECT_EQ(sink.currentFileName(), folder + "/" + name);
            expected.push_back(name);
        }
        sink.flush();
        std::vector<std::string> now = filesIn(folder);
        // In text order _10 comes before _2, so the names collected in time order have to be
        // sorted first.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(now, expected);  // both old files pruned, no new one

        // The 03:00 rotation still comes at its time.
        at(kMarch6At3 + 1);
        // This rotation also closes the fourteenth file, so each file in the list ends with the
        // closing line: 65,600 bytes plus 16.
        line(sink, "next day\n");
        EXPECT_EQ(sink.currentFileName(), logFile("2021-03-06_03-00-01"));
    }
    for (const std::string& name : expected) {
        SCOPED_TRACE(name);
        const std::string content = readFile(folder + "/" + name);
        EXPECT_EQ(content.size(), kLinesPerFile * text.size() + std::string("Rotating log...\n").size());
        EXPECT_EQ(content.substr(content.size() - 16), "Rotating log...\n");
    }
}

// While a rotation prunes, the open file is still the outgoing one; the new file replaces it only
// afterwards.
TEST_F(FileLogSinkTest, PruningNeverDeletesTheOpenFile) {
    const std::string first = logFile("2021-03-05_14-23-07");
    {
        FileLogSink sink(folder, "quendrix", 1, clock);
        at(kMarch5At142307);
        line(sink, "a\n");
        // The open file is the oldest of all; the other one must go instead.
        setModified(first, kMarch5At142307 - 10 * kDay);
        makeSparseFile(folder + "/other.log", 2 * kMiB, kMarch5At142307 - kDay);
        at(kMarch6At3 + 1);
        line(sink, "b\n");
    }
    EXPECT_EQ(filesIn(folder),
              (std::vector<std::string>{"quendrix_2021-03-05_14-23-07.log", "quendrix_2021-03-06_03-00-01.log"}));
    EXPECT_EQ(readFile(first), "a\nRotating log...\n");
}

TEST_F(FileLogSinkTest, PruningDeletesNothingWhenNoFileIsOldEnough) {
    const std::string first = logFile("2021-03-05_14-23-07");
    {
        FileLogSink sink(folder, "quendrix", 1, clock);
        at(kMarch5At142307);
        line(sink, "a\n");
        // Over the limit, but modified later than now, and the open file is off limits.
        makeSparseFile(folder + "/future.log", 2 * kMiB, kMarch6At3 + 10 * kDay);
        setModified(first, kMarch5At142307 - kDay);
        // What counts as now is the sink's clock: the future file lies ten days ahead of it,
        // though in the past by the machine's own clock. With no candidate left, pruning has to
        // end with the folder still over its limit.
        at(kMarch6At3 + 1);
        line(sink, "b\n");
    }
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"future.log", "quendrix_2021-03-05_14-23-07.log",
                                                         "quendrix_2021-03-06_03-00-01.log"}));
    EXPECT_EQ(readFile(first), "a\nRotating log...\n");
}

TEST_F(FileLogSinkTest, MissingParentFolderIsReportedOnStandardErrorAndLinesAreDroppedUntilNextRotation) {
    // Two levels are missing, and the sink creates only the last one.
    folder = tmp / "missing/logs";
    FileLogSink sink(folder, "quendrix", 4096, clock);
    logtest::FdCapture err(2);
    at(kMarch5At142307);
    line(sink, "a\n");
    line(sink, "b\n");  // no new attempt before 03:00
    fs::create_directory(tmp / "missing");
    // Lines a and b are lost, yet the 03:00 rotation was still planned, so c makes the next
    // attempt, and the sink can now create the folder itself.
    at(kMarch6At3 + 1);
    line(sink, "c\n");
    sink.flush();
    EXPECT_EQ(err.finish(), "Failed to create folder for log files: " + folder +
                                "\nFailed to open file " + logFile("2021-03-05_14-23-07") +
                                ": 2 / No such file or directory\n");
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"quendrix_2021-03-06_03-00-01.log"});
    EXPECT_EQ(readFile(logFile("2021-03-06_03-00-01")), "c\n");
}

TEST_F(FileLogSinkTest, FolderThatCannotBeListedIsReportedInTheOpenFile) {
    const std::string moved = tmp / "moved";
    FileLogSink sink(folder, "quendrix", 4096, clock);
    at(kMarch5At142307);
    line(sink, "a\n");
    // The open file goes along with its folder; a plain file takes the folder's place.
    fs::rename(folder, moved);
    { std::ofstream blocker(folder); }

    logtest::FdCapture err(2);
    at(kMarch6At3 + 1);
    line(sink, "b\n");
    // The plain file blocks both steps: no folder can be created under that name, and no file
    // opened beneath it.
    EXPECT_EQ(err.finish(), "Failed to create folder for log files: " + folder + "\nFailed to open file " +
                                logFile("2021-03-06_03-00-01") + ": 20 / Not a directory\n");
    // The failure to list the folder is noted before the closing line, so pruning runs while the
    // old file is still open. An open descriptor follows the renamed folder, so the text lands in
    // the moved file.
    EXPECT_EQ(readFile(moved + "/quendrix_2021-03-05_14-23-07.log"),
              "a\nERROR: Failed to remove old log filesRotating log...\n");
}

// Deletion must fail for real, so the sink runs in a child without the right to
// delete: as nobody when the tests run as root.
TEST_F(FileLogSinkTest, FileThatCannotBeDeletedIsReportedInTheOpenFile) {
    // A child running as nobody has to create the log folder and its error file in here.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    const std::string errors = tmp / "stderr.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 77 tells the parent to skip.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        const int fd = ::open(errors.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(1);
        {
            // The inner block destroys the sink before _exit, which runs no destructors and
            // flushes no stdio buffers.
            FileLogSink sink(folder, "quendrix", 1, clock);
            at(kMarch5At142307);
            line(sink, "a\n");
            const std::string old = folder + "/old.log";
            const int oldFd = ::open(old.c_str(), O_CREAT | O_WRONLY, 0644);
            if (oldFd < 0 || ::ftruncate(oldFd, 2 * kMiB) != 0) ::_exit(2);
            ::close(oldFd);
            const timespec times[2] = {{kMarch5At142307 - kDay, 0}, {kMarch5At142307 - kDay, 0}};
            if (::utimensat(AT_FDCWD, old.c_str(), times, 0) != 0) ::_exit(3);
            // Deleting and creating both need write permission on the folder, so old.log stays and
            // the new file cannot be opened either. The file already open can still take the error
            // text.
            if (::chmod(folder.c_str(), 0555) != 0) ::_exit(4);
            at(kMarch6At3 + 1);
            line(sink, "b\n");
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop root rights here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ::chmod(folder.c_str(), 0755);

    EXPECT_EQ(readFile(logFile("2021-03-05_14-23-07")),
              "a\nERROR: Failed to remove old log file: Permission deniedRotating log...\n");
    EXPECT_TRUE(fs::exists(folder + "/old.log"));
    EXPECT_EQ(readFile(errors),
              "Failed to open file " + logFile("2021-03-06_03-00-01") + ": 13 / Permission denied\n");
}

TEST_F(FileLogSinkTest, ASecondWriterOfTheSameSecondWritesAFileOfItsOwn) {
    FileLogSink first(folder, "quendrix", 4096, clock);
    FileLogSink second(folder, "quendrix", 4096, clock);
    at(kMarch5At142307);
    line(first, "mine\n");
    logtest::FdCapture err(2);
    // The clock has not moved, so both sinks want the same name; the second finds the file already
    // there and takes _1 without an error message.
    line(second, "theirs\n");
    EXPECT_EQ(err.finish(), "");
    first.flush();
    second.flush();
    EXPECT_EQ(readFile(logFile("2021-03-05_14-23-07")), "mine\n");
    EXPECT_EQ(readFile(logFile("2021-03-05_14-23-07_1")), "theirs\n");
}

TEST_F(FileLogSinkTest, PathLongerThan254CharactersIsCut) {
    // A folder of 240 characters leaves 13 for the name: "quendrix_2021".
    const std::size_t base = tmp.path().string().size() + 1;
    // This leaves at least 41 characters for the new folder's name, so the unsigned subtraction
    // below cannot wrap.
    ASSERT_LT(base, 200u);
    folder = tmp / std::string(240 - base, 'd');
    ASSERT_EQ(folder.size(), 240u);
    {
        FileLogSink sink(folder, "quendrix", 4096, clock);
        at(kMarch5At142307);
        line(sink, "a\n");
        EXPECT_EQ(sink.currentFileName(), folder + "/quendrix_2021");
    }
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"quendrix_2021"});
    EXPECT_EQ(readFile(folder + "/quendrix_2021"), "a\n");
}

}  // namespace
