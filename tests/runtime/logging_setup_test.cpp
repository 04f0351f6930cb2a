/*
 * Drives a logger through its setup call and checks what reaches standard output and the log
 * folder. Most tests run their calls through the fixture, which captures standard output for the
 * logger's whole life and afterwards compares it, and often the one log file, with the expected
 * lines. Time prefixes are checked for shape and then cut off, so the expected texts hold no clock
 * values. The last three tests look at a logger that is still running or was killed, since its
 * destructor could otherwise hide lines that were written late.
 */
#include "runtime/logging_setup.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/wait.h"
#include "runtime/support/log_test_support.h"

namespace {

using namespace QuendrixLogger;
namespace fs = std::filesystem;

// True when `text` starts with `pattern`, where '9' stands for any digit.
bool startsLike(const std::string& text, const std::string& pattern) {
    // A shorter text fails before anything is indexed, while a longer one passes on its prefix
    // alone. A caller that wants a full match has to compare the sizes as well.
    if (text.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The cast is needed because isdigit is undefined for a negative char, which a byte above
        // 127 can be.
        const bool ok = pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                          : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

// Lines without their "YYYY-MM-DD HH:MM:SS.mmm " prefix, which is checked to be there.
std::vector<std::string> withoutTimes(const std::string& text) {
    const std::string stamp = "9999-99-99 99:99:99.999 ";
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_TRUE(startsLike(line, stamp)) << line;
        // A line shorter than the 24-character stamp is kept whole, because substr throws when its
        // start lies past the end.
        out.push_back(line.size() >= stamp.size() ? line.substr(stamp.size()) : line);
    }
    return out;
}

class LoggingSetupTest : public ::testing::Test {
protected:
    // Runs `calls` over the whole life of a logger (its destruction writes
    // everything out) and returns what reached standard output.
    template <typename Calls>
    std::string runLogger(Calls calls) {
        // The capture starts before the logger exists and finishes after the inner scope has
        // destroyed it, so lines written during destruction are included.
        logtest::FdCapture out(1);
        {
            Logger logger;
            calls(logger);
        }
        return out.finish();
    }
    // The one log file of the folder.
    std::string logFileText() {
        const auto files = logtest::filesIn(folder);
        EXPECT_EQ(files.size(), 1u);
        // EXPECT_EQ lets the function go on after a failure, so this return keeps files[0] from
        // being read in an empty list.
        if (files.size() != 1) return {};
        const std::string name = "quendrix_9999-99-99_99-99-99.log";
        EXPECT_TRUE(files[0].size() == name.size() && startsLike(files[0], name)) << files[0];
        return logtest::readFile(folder + "/" + files[0]);
    }

    // Must stay above folder: members are initialised in declaration order and folder is built
    // from it.
    logtest::TempFolder tmp;
    std::string folder = tmp / "logs";
};

TEST_F(LoggingSetupTest, CallBeforeSetUpLeavesNothingAndACallAfterItOneLineOnStandardOutputAndInTheFile) {
    const std::string out = runLogger([&](Logger& logger) {
        logger.log(kInfo, "before");
        setupLogging(logger, folder);
        EXPECT_TRUE(logger.enabled());
        logger.log(kInfo, "after {}", 1);
    });
    EXPECT_EQ(withoutTimes(out), std::vector<std::string>{"    info: after 1"});
    // Compares the texts with their time prefixes, so both outputs must show the same time for the
    // record.
    EXPECT_EQ(logFileText(), out);
}

TEST_F(LoggingSetupTest, TraceRecordsReachOnlyTheFileAndOnlyAfterAWarning) {
    const std::string out = runLogger([&](Logger& logger) {
        setupLogging(logger, folder);
        logger.log(kTrace, "detail");
        logger.log(kInfo, "normal");
        logger.warning("problem");
    });
    EXPECT_EQ(withoutTimes(out), (std::vector<std::string>{"    info: normal", " warning: problem"}));
    // "detail" was logged before "normal" but comes after it here: a trace record is held back
    // until a warning writes it out inside its own block.
    EXPECT_EQ(withoutTimes(logFileText()),
              (std::vector<std::string>{"    info: normal", "--------Trace: around \"problem\"", "   trace: detail",
                                        " warning: problem", "--------End trace: "}));
}

TEST_F(LoggingSetupTest, DebugNeverReachesAnOutputAndNoFileExistsBeforeAnInfoRecord) {
    std::string out = runLogger([&](Logger& logger) {
        setupLogging(logger, folder);
        logger.log(kDebug, "debug");
        logger.log(kTrace, "trace");
    });
    // The first run leaves no folder behind, so the second run below can expect a single file.
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(folder));

    out = runLogger([&](Logger& logger) {
        setupLogging(logger, folder, 4096);
        logger.log(kDebug, "debug");
        logger.critical("bad {}", "news");
        // Debug records stand on both sides of the critical one, so one that was held back like a
        // trace record would show up in the file.
        logger.log(kDebug, "debug");
    });
    EXPECT_EQ(withoutTimes(out), std::vector<std::string>{"critical: bad news"});
    EXPECT_EQ(withoutTimes(logFileText()), std::vector<std::string>{"critical: bad news"});
}

// A log viewer and a crash both depend on lines reaching the disk while the
// program runs, not when the logger is destroyed.
TEST_F(LoggingSetupTest, EachLineIsInTheFileWithinASecondWhileTheLoggerRuns) {
    logtest::FdCapture out(1);
    // Declared after the capture and so destroyed before it, which keeps the logger's last output
    // inside the capture.
    Logger logger;
    setupLogging(logger, folder);
    for (const char* text : {"first", "second", "third"}) {
        logger.log(kInfo, "{}", text);
        // Waits for one line before logging the next, so a later line cannot be what pushes an
        // earlier one to disk.
        EXPECT_TRUE(qxtest::waitUntil(
            [&] {
                const auto files = logtest::filesIn(folder);
                return files.size() == 1 &&
                       logtest::readFile(folder + "/" + files[0]).find(text) != std::string::npos;
            },
            std::chrono::seconds(1)))
            << text;
    }
}

TEST_F(LoggingSetupTest, ProcessKilledWithSigkillLeavesEveryLineItLoggedASecondBefore) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The fork comes before any logger is made, because a child process gets only the calling
    // thread and would lack any other thread a logger had.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        std::freopen("/dev/null", "w", stdout);
        Logger logger;
        setupLogging(logger, folder);
        logger.log(kTrace, "what led up to it");
        logger.log(kInfo, "an ordinary line");
        logger.warning("the line that explains the crash");
        // The byte tells the parent that all three log calls have returned. On failure _exit skips
        // the destructors, which belong to the parent's copy of the test.
        if (::write(ready[1], "x", 1) != 1) ::_exit(2);
        // The child never leaves this loop, so the logger's destructor cannot write anything out.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has logged. As the parent has closed its own write end, a child that
    // dies early gives 0 here instead of a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The list stops at the warning, without the closing trace line that a logger with an orderly
    // end writes.
    EXPECT_EQ(withoutTimes(logFileText()),
              (std::vector<std::string>{"    info: an ordinary line",
                                        "--------Trace: around \"the line that explains the crash\"",
                                        "   trace: what led up to it", " warning: the line that explains the crash"}));
}

// While the program logs, a file past its size limit gives way to a new one and
// the folder is pruned then: seen in the folder while the logger runs.
TEST_F(LoggingSetupTest, RunningLoggerStartsANewFileAtTheSizeLimitAndPrunesTheFolder) {
    constexpr std::int64_t kCap = 64 * 1024;
    fs::create_directory(folder);
    // 1.5 MiB of old log, modified yesterday: over the 1 MiB folder limit.
    {
        std::ofstream old(folder + "/quendrix_2000-01-01_03-00-00.log", std::ios::binary);
        old << std::string(3 * 512 * 1024, 'o');
    }
    const auto yesterday = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(folder + "/quendrix_2000-01-01_03-00-00.log", yesterday);

    logtest::FdCapture out(1);
    Logger logger;
    setupLogging(logger, folder, 1, platform::systemClock(), kCap);
    // 2,000 lines of about 130 bytes, four files' worth, in batches the queue
    // holds whole: each batch is in the newest file before the next one starts.
    std::vector<std::string> files;
    std::string newest;
    // Each poll refreshes files and newest, so after the last call they hold the folder as last
    // seen, which the checks below use.
    const auto arrived = [&](const std::string& marker) {
        return qxtest::waitUntil(
            [&] {
                files = logtest::filesIn(folder);
                newest = files.empty() ? std::string() : logtest::readFile(folder + "/" + files.back());
                return newest.find(marker) != std::string::npos;
            },
            std::chrono::seconds(10));
    };
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 100; ++i) logger.log(kInfo, "line {:04d} {}", batch * 100 + i, std::string(90, 'x'));
        logger.log(kInfo, "batch {} done", batch);
        // Stopping at the first miss limits a stuck logger to two waits of 10 seconds, this one
        // and the one after the loop, instead of twenty.
        if (!arrived(fmt::format("batch {} done", batch))) break;
    }
    const bool allThere = arrived("batch 19 done");
    logger.shutdown();
    // Ends the capture before the checks, so that their failure messages reach the real standard
    // output.
    out.finish();
    EXPECT_TRUE(allThere);
    // The old file went with the first new file; the new ones are all there.
    ASSERT_GE(files.size(), 4u) << ::testing::PrintToString(files);
    EXPECT_EQ(std::count(files.begin(), files.end(), "quendrix_2000-01-01_03-00-00.log"), 0);
    std::int64_t total = 0;
    int lines = 0;
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const std::string text = logtest::readFile(folder + "/" + name);
        total += static_cast<std::int64_t>(text.size());
        // The 16 is the length of the closing "Rotating log...\n"; the 512 leaves room for text
        // that runs past the limit.
        EXPECT_LT(static_cast<std::int64_t>(text.size()), kCap + 512 + 16);
        for (std::size_t at = text.find(" line "); at != std::string::npos; at = text.find(" line ", at + 1)) ++lines;
        if (name != files.back()) EXPECT_EQ(text.substr(text.size() - 16), "Rotating log...\n");
    }
    // Numbers 0 to 1999 were logged, so a line lost or doubled at a file change alters this sum
    // over all files.
    EXPECT_EQ(lines, 2000);
    EXPECT_LT(total, 1024 * 1024);
}

}  // namespace
