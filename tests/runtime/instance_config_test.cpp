/*
 * Checks that one instance's configuration object comes up with its defaults and that its parts
 * work together through it. Posts pass a settings switch before they reach the notifier, worker
 * threads read the affinity mask when they start, and a status object writes into the packet
 * history the config owns. Each test builds its own config over a temporary folder declared first,
 * so the config is destroyed before the folder.
 */
#include "runtime/instance_config.h"

#include <sched.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/log_capture.h"
#include "common/wait.h"
#include "runtime/support/log_test_support.h"

namespace {

using ::testing::ElementsAre;

// The callback captures the path as its own string, so it holds no reference to the folder object.
QuendrixInstanceConfig::Options inFolder(const logtest::TempFolder& folder) {
    QuendrixInstanceConfig::Options options;
    options.notificationFolder = [path = folder.path().string()] { return path; };
    return options;
}

TEST(InstanceConfig, StartsWithItsDefaultsAndEmptySlots) {
    logtest::TempFolder folder;
    auto config = std::make_unique<QuendrixInstanceConfig>(inFolder(folder));
    EXPECT_EQ(config->constants.compositeRate, 192000);
    EXPECT_EQ(config->constants.codecRate, 38400);
    EXPECT_EQ(config->constants.resamplerWidth, 6);
    EXPECT_EQ(config->constants.logFolderLimitMiB, 4096);
    EXPECT_EQ(config->constants.streamBitrate.load(), 0);
    EXPECT_FLOAT_EQ(config->constants.pilotLevel, 0.09f);
    EXPECT_FLOAT_EQ(config->constants.soundcardWaitSeconds, 1.0f);
    EXPECT_FLOAT_EQ(config->constants.audioWatchdogSeconds, 5.0f);
    EXPECT_FLOAT_EQ(config->constants.outputSettleSeconds, 10.0f);

    // Compared by address: both switches start off, so comparing values could not tell a swapped
    // index from a right one.
    EXPECT_EQ(config->settings.switchAt(config->noStreamNotifyIndex), &config->settings.notifyOnDrop);
    EXPECT_EQ(config->settings.switchAt(config->streamOkNotifyIndex), &config->settings.notifyOnOk);
    EXPECT_EQ(config->affinityMask, 0u);
    EXPECT_EQ(config->status(), nullptr);
    EXPECT_EQ(config->playerHook.get(), nullptr);
    EXPECT_EQ(config->outputHook.get(), nullptr);
    EXPECT_EQ(config->processingControl.load(), nullptr);
    EXPECT_FALSE(config->statusMessages.attached());
    EXPECT_EQ(config->packetHistory.streamState(), 0);
    EXPECT_EQ(config->packetHistory.playingNow(), 0);
    EXPECT_FLOAT_EQ(config->gpsStatus.load().secondsSinceBurst, 3600.0f);
    EXPECT_EQ(config->gpsStatus.load().lockState, 0);
    EXPECT_EQ(config->backupDropoutShare.load(), 0.0f);
    EXPECT_FALSE(config->plusMode.load());
}

TEST(InstanceConfig, TheLoggerDropsCallsUntilItIsSetUp) {
    logtest::TempFolder folder;
    auto config = std::make_unique<QuendrixInstanceConfig>(inFolder(folder));
    auto sink = std::make_shared<qxtest::RecordingSink>(false);
    config->logger.addSink(sink);
    config->logger.log(QuendrixLogger::kCritical, "before set-up");
    config->logger.enable();
    config->logger.log(QuendrixLogger::kInfo, "after set-up");
    // Shutdown dispatches what is still queued, so the records can be read right after it without
    // waiting.
    config->logger.shutdown();
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].text, "after set-up\n");
}

TEST(InstanceConfig, NotificationFilesAreQueuedOnlyWhileTheirSwitchIsOn) {
    logtest::TempFolder folder;
    {
        QuendrixInstanceConfig config(inFolder(folder));
        EXPECT_FALSE(config.postStreamNotification(FileEventNotifier::kStreamLost));
        EXPECT_FALSE(config.postStreamNotification(FileEventNotifier::kStreamOk));

        config.settings.notifyOnDrop = true;
        EXPECT_TRUE(config.postStreamNotification(FileEventNotifier::kStreamLost));
        EXPECT_FALSE(config.postStreamNotification(FileEventNotifier::kStreamOk));
        // A post returns before its file is handled, hence the wait. Of the four posts so far
        // three were refused and one accepted, so the count is 1: refused posts never reach the
        // notifier.
        ASSERT_TRUE(qxtest::waitUntil([&] { return config.notifier.handledCount() == 1; }));
        EXPECT_THAT(logtest::filesIn(folder.path()), ElementsAre("quendrix_receiving_no_stream.notify"));

        config.settings.notifyOnOk = true;
        EXPECT_TRUE(config.postStreamNotification(FileEventNotifier::kStreamOk));
        ASSERT_TRUE(qxtest::waitUntil([&] { return config.notifier.handledCount() == 2; }));
    }
    // Listed after the config is gone; both files remain, as destroying it does not remove them.
    EXPECT_THAT(logtest::filesIn(folder.path()),
                ElementsAre("quendrix_receiving_no_stream.notify", "quendrix_receiving_stream_ok.notify"));
}

TEST(InstanceConfig, WorkerThreadsTakeTheAffinityMaskOnlyWhenItIsSet) {
    logtest::TempFolder folder;
    auto config = std::make_unique<QuendrixInstanceConfig>(inFolder(folder));
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
    // Takes the lowest CPU this process may use, since CPU 0 can be excluded, in a container for
    // example.
    int firstCpu = 0;
    while (!CPU_ISSET(firstCpu, &process)) ++firstCpu;
    // The mask has 64 bits, so a shift by 64 or more would be undefined.
    ASSERT_LT(firstCpu, 64);

    auto affinityOfWorker = [&] {
        cpu_set_t seen;
        CPU_ZERO(&seen);
        // The thread writes into this call's local set, so it must be joined before the set is
        // returned.
        platform::Thread t = config->startWorkerThread("Test worker", [&] { sched_getaffinity(0, sizeof seen, &seen); },
                                                       config->settings.normalPriority);
        t.join();
        return seen;
    };
    // With a mask of 0 the worker keeps the affinity it inherits from the thread that starts it.
    cpu_set_t unchanged = affinityOfWorker();
    EXPECT_TRUE(CPU_EQUAL(&unchanged, &process));

    // One bit per CPU: CPU 2 gives mask 4. Setting it affects only workers started afterwards.
    config->affinityMask = std::uint64_t{1} << firstCpu;
    cpu_set_t pinned = affinityOfWorker();
    EXPECT_EQ(CPU_COUNT(&pinned), 1);
    EXPECT_TRUE(CPU_ISSET(firstCpu, &pinned));
}

TEST(InstanceConfig, ReleasesTheStatusObjectWhenItGoes) {
    logtest::TempFolder folder;
    auto config = std::make_unique<QuendrixInstanceConfig>(inFolder(folder));
    auto status = std::make_shared<StandaloneQuendrixStatus>(config->statusTargets());
    // A weak pointer watches without owning; once the shared one is moved below, the test itself
    // keeps nothing alive.
    std::weak_ptr<QuendrixStatus> watch = status;
    config->setStatus(std::move(status));
    // The report arrives in the config's own history through the targets handed over at
    // construction.
    config->status()->reportNoPackets(7);
    EXPECT_EQ(config->packetHistory.streamState(), kStreamMissing);
    config.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
