// The output fill: the order of its steps as the read notification and the
// displays' hook see them, the backup supervision's choice of action and its
// returned value, the short-drop measure against the worked example, the
// continuous-loss timer on an injected clock, and the forced backup.

#include "output/output_fill.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/backup_file_player.h"
#include "output/mpx_output_ring.h"
#include "output/sample_hook.h"
#include "dsp/support/composite_values.h"
#include "platform/clock.h"
#include "runtime/instance_config.h"

namespace {

using outtest::kSecond;

constexpr std::uint32_t kBlock = 4096;

class RecordingHook : public SampleHook {
public:
    void process(const float* samples, std::int32_t count) override {
        blocks.emplace_back(samples, samples + count);
    }
    std::vector<std::vector<float>> blocks;
};

// One decoder instance's output side: ring, backup player (with no file) and fill.
struct OutputSide {
    OutputSide() {
        config.settings.backupEnabled.store(false);  // no file to check at construction
        config.settings.backupTimeoutSeconds.store(5);
        ring = std::make_unique<MpxOutputRing>(&config);
        // The ring's reader notes the Delay before the first block, so that
        // block plays where it lies.
        Timestamp noted = 0;
        ring->read(nullptr, 0, noted);
        backup = std::make_unique<BackupFilePlayer>(&config);
        fill = std::make_unique<OutputFill>(&config, *ring, *backup, clock);
    }

    // A block that the ring delivers whole, or one it cannot deliver at all.
    Timestamp block(bool complete) {
        if (complete) {
            // Played where it lies, whatever ran dry before.
            ring->reader.generating = false;
            std::vector<float> composite(kBlock, 0.5f), phase(kBlock, 0.0f);
            ring->write(nextTs, composite.data(), phase.data(), kBlock);
            nextTs += kBlock;
        } else {
            ring->publishReadPos(ring->writePos());  // nothing buffered
        }
        std::vector<float> out(kBlock);
        return fill->fill(out.data(), kBlock, false);
    }

    QuendrixInstanceConfig config;
    platform::ManualSteadyClock clock{100 * kSecond};
    Timestamp nextTs = 0;
    std::unique_ptr<MpxOutputRing> ring;
    std::unique_ptr<BackupFilePlayer> backup;
    std::unique_ptr<OutputFill> fill;
};

// Steps in order: ring, read notification (with the requested count), backup,
// test signal, hook. The notification's setter waits for a call in progress.
TEST(OutputFill, StepsInOrder) {
    OutputSide side;
    std::vector<std::tuple<Timestamp, std::uint32_t, bool>> notes;
    side.fill->setReadNotification([&](Timestamp t, std::uint32_t n, bool complete) { notes.emplace_back(t, n, complete); });
    auto hook = std::make_shared<RecordingHook>();
    side.config.playerHook.set(hook);
    struct Tone {
        static void pull(void* context, float* block, std::uint32_t count) {
            for (std::uint32_t i = 0; i < count; ++i) block[i] = *static_cast<float*>(context);
        }
    };
    float normalTone = 0.75f, plusTone = -0.75f;
    side.fill->setTestSignals({&Tone::pull, &normalTone}, {&Tone::pull, &plusTone});

    side.block(false);  // the ring is dry: generated pilot, silent before a reset packet
    side.block(true);
    side.config.settings.testToneEnabled.store(true);
    std::vector<float> out(100);
    side.fill->fill(out.data(), 100, true);
    side.fill->setReadNotification(nullptr);
    side.fill->fill(out.data(), 100, false);

    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], std::make_tuple(Timestamp{1}, kBlock, false));
    EXPECT_EQ(std::get<1>(notes[1]), kBlock);
    EXPECT_TRUE(std::get<2>(notes[1]));
    EXPECT_EQ(std::get<1>(notes[2]), 100u);
    ASSERT_EQ(hook->blocks.size(), 4u);
    EXPECT_EQ(hook->blocks[0], std::vector<float>(kBlock, 0.0f));
    EXPECT_EQ(hook->blocks[2], std::vector<float>(100, -0.75f));  // Quendrix+ generator
    EXPECT_EQ(hook->blocks[3], std::vector<float>(100, 0.75f));
    EXPECT_EQ(out, std::vector<float>(100, 0.75f));
}

// The choice of action by block, backup setting, BaForce and short-drop
// decision, with the value returned; a stop is seen as a playing backup that
// stops, a start check (time-out 0) as one that starts.
TEST(OutputFill, ActionTable) {
    enum Action { kStop, kNone, kStartCheck };
    struct Row {
        bool complete;
        bool enabled;
        bool force;
        int decision;
        Action action;
    };
    const Row rows[] = {
        {true, false, false, -1, kStop},      {true, false, true, -1, kStop},
        {true, false, false, 0, kNone},       {true, false, false, 1, kNone},
        {true, true, false, -1, kStop},       {true, true, false, 0, kStartCheck},
        {true, true, false, 1, kStartCheck},  {true, true, true, -1, kStartCheck},
        {true, true, true, 1, kStartCheck},   {false, false, false, -1, kNone},
        {false, false, true, 1, kNone},       {false, true, false, -1, kStartCheck},
        {false, true, true, 0, kStartCheck},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "complete " << row.complete << ", enabled " << row.enabled << ", force "
                                          << row.force << ", decision " << row.decision);
        OutputSide side;
        RuntimeSettings& s = side.config.settings;
        s.backupTimeoutSeconds.store(0);
        // Short-drop settings and a measure that give the decision wanted:
        // window 180 s, on above 18 s, off below 9 s, more than 0.5 dropouts.
        s.shortDropsEnabled.store(row.decision != -1);
        s.dropOnAbove.store(0.1f);
        s.dropOffBelow.store(0.05f);
        s.dropMinCount.store(0.5f);
        BackupFilePlayer::ShortDropState& m = side.backup->shortDrop;
        m.lastMeasureTime = 180.0f;
        m.lastAddSeconds = 5.0f;
        m.dropoutScore = 10.0f;  // two dropouts
        m.measuredLoss = row.decision == 1 ? 100.0f : 12.0f;
        m.lossAtLastDrop = m.measuredLoss;
        if (row.action == kStop) side.backup->start();  // something to stop
        s.backupEnabled.store(row.enabled);
        s.backupForce.store(row.force);

        const Timestamp start = side.nextTs + 1;  // where the first read of the ring begins
        side.ring->publishReadPos(0);
        const Timestamp returned = side.block(row.complete);
        EXPECT_EQ(side.fill->shortDropDecision(), row.decision);
        switch (row.action) {
            case kStop:
                EXPECT_FALSE(side.backup->playing());
                EXPECT_EQ(returned, start);
                break;
            case kNone:
                EXPECT_FALSE(side.backup->playing());
                EXPECT_EQ(returned, OutputFill::kNoTimestamp);
                break;
            case kStartCheck:
                EXPECT_TRUE(side.backup->playing());
                EXPECT_EQ(returned, OutputFill::kNoTimestamp);
                break;
        }
    }
}

// The worked example at 192 kHz, blocks of 4096, window 180 s, 5 s per dropout.
TEST(OutputFill, ShortDropMeasure) {
    OutputSide side;
    BackupFilePlayer::ShortDropState& m = side.backup->shortDrop;
    m.dropoutCredit = 1.0f;
    side.block(false);
    EXPECT_NEAR(m.dropoutCredit, 0.9146667f, 1e-6f);
    EXPECT_NEAR(m.measuredLoss, 0.4478815f, 1e-6f);
    EXPECT_NEAR(m.dropoutScore, 0.4266316f, 1e-6f);
    EXPECT_NEAR(side.fill->dropoutCount(), 0.0853263f, 1e-6f);
    EXPECT_NEAR(side.config.backupDropoutShare.load(), 0.4478815f / 180.0f, 1e-8f);
    for (int i = 1; i < 47; ++i) side.block(false);
    EXPECT_EQ(m.dropoutCredit, 0.0f);
    EXPECT_NEAR(m.measuredLoss, 5.985f, 2e-3f);
    EXPECT_NEAR(side.fill->dropoutCount(), 1.0005f, 1e-3f);

    // A shorter window scales what was measured with the old one.
    const float loss = m.measuredLoss;
    side.config.settings.dropMeasureTime.store(60.0f);
    side.block(true);
    EXPECT_NEAR(m.measuredLoss, loss / 3.0f - 5.985f * (4096.0f / 192000.0f) / 60.0f, 1e-4f);

    OutputSide fresh;  // no credit yet: a dropout counts only its own length
    fresh.block(false);
    EXPECT_NEAR(fresh.backup->shortDrop.measuredLoss, 0.0212148f, 1e-7f);
    EXPECT_EQ(fresh.backup->shortDrop.dropoutScore, 0.0f);
}

// BaTm 5 s: 4.9 s of loss start nothing, 5.0 s start the backup; one complete
// block in between starts the count again. A time-out of 0 starts at once.
TEST(OutputFill, ContinuousLossTimer) {
    OutputSide side;
    side.config.settings.backupEnabled.store(true);
    side.block(false);
    EXPECT_TRUE(side.fill->lossTimerRunning());
    side.clock.advanceSeconds(4);
    side.block(false);
    side.block(true);  // clears the timer
    EXPECT_FALSE(side.fill->lossTimerRunning());
    side.block(false);
    side.clock.set(side.clock.nanoseconds() + 4'900'000'000);
    side.block(false);
    EXPECT_FALSE(side.backup->playing());
    side.clock.set(side.clock.nanoseconds() + 100'000'000);
    side.block(false);
    EXPECT_TRUE(side.backup->playing());

    OutputSide quick;
    quick.config.settings.backupEnabled.store(true);
    quick.config.settings.backupTimeoutSeconds.store(0);  // a setting of 0.5 s
    quick.block(false);
    EXPECT_TRUE(quick.backup->playing());
}

// BaForce starts the backup at the next block and keeps it through complete
// blocks; with the backup disabled it changes nothing.
TEST(OutputFill, ForcedBackup) {
    OutputSide side;
    side.config.settings.backupEnabled.store(true);
    side.config.settings.backupForce.store(true);
    side.block(true);
    EXPECT_TRUE(side.backup->playing());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(side.block(true), OutputFill::kNoTimestamp);
    EXPECT_TRUE(side.backup->playing());
    side.config.settings.backupForce.store(false);
    EXPECT_NE(side.block(true), OutputFill::kNoTimestamp);
    EXPECT_FALSE(side.backup->playing());

    OutputSide disabled;
    disabled.config.settings.backupForce.store(true);
    disabled.block(true);
    disabled.block(false);
    EXPECT_FALSE(disabled.backup->playing());
}

// A backup on air stands down for the programme itself, not for the pilot the
// ring plays in empty slots before it (after a Delay, the stream's return
// leaves a Delay of them); switched off, it stands down without a stream.
TEST(OutputFill, TheBackupGivesWayToTheProgrammeOrToItsSwitchOff) {
    OutputSide side;
    side.config.settings.backupEnabled.store(true);
    side.backup->start();
    side.ring->reader.generating = false;
    std::vector<float> composite(kBlock, 0.5f), phase(kBlock, 0.0f);
    side.ring->write(side.nextTs + kBlock, composite.data(), phase.data(), kBlock);  // a block of empty slots first
    std::vector<float> out(kBlock);
    EXPECT_EQ(side.fill->fill(out.data(), kBlock, false), OutputFill::kNoTimestamp);
    EXPECT_TRUE(side.backup->playing());
    EXPECT_NE(side.fill->fill(out.data(), kBlock, false), OutputFill::kNoTimestamp);
    EXPECT_FALSE(side.backup->playing());

    OutputSide off;
    off.config.settings.backupEnabled.store(true);
    off.config.settings.backupTimeoutSeconds.store(0);
    off.block(false);
    EXPECT_TRUE(off.backup->playing());
    off.config.settings.backupEnabled.store(false);
    EXPECT_EQ(off.block(false), OutputFill::kNoTimestamp);
    EXPECT_FALSE(off.backup->playing());
}

// The notification and the hook are replaced while the sound card reads: a
// setter returns only once no call can reach the old ones.
TEST(OutputFill, ReplacingNotificationAndHookWhileFilling) {
    OutputSide side;
    std::atomic<bool> running{true};
    std::thread card([&] {
        std::vector<float> out(256);
        while (running.load()) side.fill->fill(out.data(), 256, false);
    });
    for (int i = 0; i < 2000; ++i) {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        side.fill->setReadNotification([alive](Timestamp, std::uint32_t, bool) { EXPECT_TRUE(alive->load()); });
        side.config.playerHook.set(std::make_shared<RecordingHook>());
        side.fill->setReadNotification(nullptr);
        alive->store(false);  // no call may see this any more
    }
    side.config.playerHook.reset();
    running.store(false);
    card.join();
}

}  // namespace
