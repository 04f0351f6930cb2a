/*
 * Exercises the notifier that turns stream status codes into empty marker files. Posted codes wait
 * in a bounded queue, the notifier's thread asks the callback for the folder and writes the file,
 * and handledCount tells when a code is done. The tests therefore wait on that count before they
 * look at the folder or the log.
 */
#include "runtime/file_event_notifier.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "common/log_capture.h"
#include "common/wait.h"
#include "runtime/support/log_test_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kLost = "quendrix_receiving_no_stream.notify";
constexpr const char* kBack = "quendrix_receiving_stream_ok.notify";

// Codes without a file and failed writes count as handled too, so n is the number of accepted
// posts, not of files.
bool handledAll(const FileEventNotifier& notifier, std::uint64_t n) {
    return qxtest::waitUntil([&] { return notifier.handledCount() >= n; });
}

TEST(StreamStatusNotifier, EachEventCreatesItsFileAnewAndEmpty) {
    logtest::TempFolder folder;
    qxtest::CapturedLog log;
    {
        // The temporary stream closes at the end of the statement, so the old text is on disk
        // before the notifier starts.
        std::ofstream(folder / kLost) << "left over from last time";
        FileEventNotifier notifier(log.logger, [&] { return folder.path().string(); });
        EXPECT_TRUE(notifier.post(FileEventNotifier::kStreamLost));
        ASSERT_TRUE(handledAll(notifier, 1));
        EXPECT_EQ(fs::file_size(folder / kLost), 0u);
        EXPECT_FALSE(fs::exists(folder / kBack));

        EXPECT_TRUE(notifier.post(7));  // no file for other codes
        EXPECT_TRUE(notifier.post(FileEventNotifier::kStreamOk));
        // The count is 3 because the unknown code 7 is handled as well, only without a file.
        ASSERT_TRUE(handledAll(notifier, 3));
    }
    EXPECT_THAT(logtest::filesIn(folder.path()), ElementsAre(kLost, kBack));
    EXPECT_EQ(fs::file_size(folder / kBack), 0u);
    EXPECT_THAT(log.drainTexts(), ElementsAre());
}

TEST(StreamStatusNotifier, FifteenCodesWaitWhileTheThreadIsHeldAndTheSixteenthIsDropped) {
    logtest::TempFolder folder;
    qxtest::CapturedLog log;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FileEventNotifier notifier(log.logger, [&] {
        released.wait();  // the thread cannot take codes until the test lets it
        return folder.path().string();
    });
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(notifier.post(i % 2)) << i;
    // The result must not depend on whether the thread has already reached the callback, so a code
    // being handled still takes up its place.
    EXPECT_FALSE(notifier.post(FileEventNotifier::kStreamOk));
    release.set_value();
    ASSERT_TRUE(handledAll(notifier, 15));
    // The wait above accepts 15 or more; this pins it to exactly 15, so the dropped code was not
    // counted.
    EXPECT_EQ(notifier.handledCount(), 15u);
    EXPECT_THAT(logtest::filesIn(folder.path()), ElementsAre(kLost, kBack));
    const auto entries = log.drain();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, QuendrixLogger::kError);
    EXPECT_EQ(entries[0].text, "Notification execution skipped: too many notifications");
}

TEST(StreamStatusNotifier, NoFolderOrAPathTooLongIsLoggedAndSkipped) {
    qxtest::CapturedLog log;
    logtest::TempFolder folder;
    // The folder alone is a valid 250 characters, but a slash and the 35 of the file name make
    // 286, over the limit of 254.
    const std::string longFolder = (folder.path() / std::string(250 - folder.path().string().size() - 1, 'd')).string();
    ASSERT_EQ(longFolder.size(), 250u);
    fs::create_directories(longFolder);
    const std::string missing = (folder.path() / "missing").string();
    for (const std::string& where : {std::string(), longFolder, missing}) {
        FileEventNotifier notifier(log.logger, [&] { return where; });
        notifier.post(FileEventNotifier::kStreamLost);
        ASSERT_TRUE(handledAll(notifier, 1));
    }
    EXPECT_THAT(logtest::filesIn(longFolder), ElementsAre());
    const auto texts = log.drainTexts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Notification file not written: no user folder");
    EXPECT_EQ(texts[1], "Notification file not written: path in " + longFolder + " too long");
    EXPECT_THAT(texts[2], HasSubstr("Cannot write notification file " + missing + "/" + kLost + ": "));
}

TEST(StreamStatusNotifier, PathsAreTheFolderAndTheNameUpTo254Characters) {
    EXPECT_EQ(FileEventNotifier::notificationPath("/home/q", 0), "/home/q/quendrix_receiving_no_stream.notify");
    EXPECT_EQ(FileEventNotifier::notificationPath("/home/q/", 1), "/home/q/quendrix_receiving_stream_ok.notify");
    EXPECT_EQ(FileEventNotifier::notificationPath("/home/q", 2), "");
    EXPECT_EQ(FileEventNotifier::notificationPath("", 0), "");
    const std::size_t name = std::string(kLost).size();
    // The name has 35 characters, so 218 of folder plus a slash give exactly 254; one more
    // character gives an empty path.
    const std::string fits(254 - name - 1, 'f');
    EXPECT_EQ(FileEventNotifier::notificationPath(fits, 0).size(), 254u);
    EXPECT_EQ(FileEventNotifier::notificationPath(fits + "g", 0), "");
}

TEST(StreamStatusNotifier, StoppingWithNothingPendingIsPrompt) {
    qxtest::CapturedLog log;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        FileEventNotifier notifier(log.logger, [] { return std::string("/nonexistent"); });
    }
    // Twenty stops in under two seconds leave less than 100 ms each on average, so a stop that
    // waits out a longer timeout fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
