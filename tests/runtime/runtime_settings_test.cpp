/*
 * Checks a RuntimeSettings object through its public surface: initial values, the numbered access
 * to switches and texts, and text access from two threads. Single-threaded tests build a fresh
 * object, so no state carries over between them. Switches are compared by address as well as by
 * value, which ties each index to one particular member. Texts go in through setText, moveText and
 * copyText and are read back by index or by named getter, and the last test runs the first two
 * against a concurrent reader.
 */
#include "runtime/runtime_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RuntimeSettings, HoldsTheDefaultsBeforeTheFirstApply) {
    RuntimeSettings s;
    EXPECT_EQ(s.backupTimeoutSeconds.load(), 20);
    EXPECT_EQ(s.testSignal.load(), 0);
    EXPECT_EQ(s.deemphasisMode.load(), 0);
    EXPECT_EQ(s.monitorDevice.load(), -1);
    EXPECT_EQ(s.backupRewindSeconds.load(), 0);
    EXPECT_EQ(s.nmeaPort.load(), -1);
    EXPECT_EQ(s.pulseInputChannel.load(), 0);
    EXPECT_EQ(s.loopbackInputChannel.load(), -1);
    EXPECT_EQ(s.loopbackOutputChannel.load(), -1);
    EXPECT_EQ(s.lowestPriority, -2);
    EXPECT_EQ(s.normalPriority, 0);
    EXPECT_EQ(s.higherPriority, 1);
    EXPECT_EQ(s.highestPriority, 2);
    EXPECT_FLOAT_EQ(s.tiltRc.load(), 5.0f);
    EXPECT_FLOAT_EQ(s.highTiltRc.load(), 0.0f);
    EXPECT_FLOAT_EQ(s.fmVolume.load(), 1.0f);
    EXPECT_FLOAT_EQ(s.delaySeconds.load(), 1.0f);
    EXPECT_FLOAT_EQ(s.testFrequency.load(), 400.0f);
    EXPECT_FLOAT_EQ(s.monitorVolume.load(), 1.0f);
    EXPECT_FLOAT_EQ(s.gpsDelaySeconds.load(), 0.0f);
    EXPECT_FLOAT_EQ(s.dropMeasureTime.load(), 180.0f);
    EXPECT_FLOAT_EQ(s.dropOnAbove.load(), 0.25f);
    EXPECT_FLOAT_EQ(s.dropOffBelow.load(), 0.20f);
    EXPECT_FLOAT_EQ(s.dropMinSeconds.load(), 5.0f);
    EXPECT_FLOAT_EQ(s.dropMinCount.load(), 2.5f);
    for (int i = 0; i < RuntimeSettings::kTextCount; ++i) EXPECT_EQ(s.text(i), "");
}

TEST(RuntimeSettings, SwitchesAreFoundByTheirPositionInTheFixedOrder) {
    RuntimeSettings s;
    // Comparing addresses catches two switches trading places even when their defaults are equal,
    // as with indexes 1 and 2, both false.
    const std::atomic<bool>* order[] = {
        &s.adaptiveResampling, &s.backupEnabled,   &s.spareFlag,          &s.tiltEnabled,
        &s.highTiltEnabled,    &s.testToneEnabled, &s.streamProtected,    &s.gpsModeMirror,
        &s.gpsMode,            &s.monitorEnabled,  &s.notifyOnDrop,       &s.notifyOnOk,
        &s.backupForce,        &s.acceptAnyDevice, &s.lowFillSupervision, &s.shortDropsEnabled,
    };
    // Runs parallel to the table above: the two true entries are index 0, adaptiveResampling, and
    // index 14, lowFillSupervision. A new switch needs an entry in both tables, because the loop
    // below indexes them up to kSwitchCount.
    const bool defaults[] = {true, false, false, false, false, false, false, false,
                             false, false, false, false, false, false, true, false};
    for (int i = 0; i < RuntimeSettings::kSwitchCount; ++i) {
        EXPECT_EQ(s.switchAt(i), order[i]) << i;
        EXPECT_EQ(s.switchAt(i)->load(), defaults[i]) << i;
    }
    // An index just outside either end yields a null pointer, so a caller has to test the result
    // before using it.
    EXPECT_EQ(s.switchAt(-1), nullptr);
    EXPECT_EQ(s.switchAt(RuntimeSettings::kSwitchCount), nullptr);
}

TEST(RuntimeSettings, TextsAreSetCopiedAndMovedByIndex) {
    RuntimeSettings s;
    s.setText(RuntimeSettings::kPendingStreamKey, "00112233445566778899aabbccddeeff");
    s.setText(RuntimeSettings::kBackupFile, "/srv/backup.wav");
    // Index 7 has no slot: the write is dropped without an error, and reading it gives an empty
    // text.
    s.setText(7, "ignored");
    EXPECT_EQ(s.backupFile(), "/srv/backup.wav");
    EXPECT_EQ(s.text(7), "");

    s.moveText(RuntimeSettings::kPendingStreamKey, RuntimeSettings::kActiveStreamKey);
    EXPECT_EQ(s.activeStreamKey(), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(s.pendingStreamKey(), "");
    // Assigning and then clearing the source would wipe the key here, so equal indexes need their
    // own handling.
    s.moveText(RuntimeSettings::kActiveStreamKey, RuntimeSettings::kActiveStreamKey);  // onto itself: nothing
    EXPECT_EQ(s.activeStreamKey(), "00112233445566778899aabbccddeeff");
    s.copyText(RuntimeSettings::kBackupFile, RuntimeSettings::kNmeaDeviceName);
    EXPECT_EQ(s.nmeaDeviceName(), "/srv/backup.wav");
    EXPECT_EQ(s.backupFile(), "/srv/backup.wav");
}

// The applier and the key functions assign texts while other threads read them;
// a reader gets one whole text or another. Run under ThreadSanitizer too.
TEST(RuntimeSettings, ReadersNeverSeeAHalfAssignedText) {
    auto s = std::make_unique<RuntimeSettings>();
    // Lengths of 0, 5, 300 and 5000 force the stored text to grow and shrink, and a mixture of two
    // values matches none of them.
    const std::vector<std::string> values = {"", "short", std::string(300, 'k'), std::string(5000, 'z')};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            s->setText(RuntimeSettings::kPendingStreamKey, values[i % values.size()]);
            // Steps of 3 against 4 values send all of them through the move: i = 0, 3, 6, 9 moves
            // the values at index 0, 3, 2, 1.
            if (i % 3 == 0) s->moveText(RuntimeSettings::kPendingStreamKey, RuntimeSettings::kActiveStreamKey);
            s->fmVolume = static_cast<float>(i % 2);
        }
        done = true;
    });
    bool whole = true;
    while (!done.load()) {
        for (int index : {RuntimeSettings::kPendingStreamKey, RuntimeSettings::kActiveStreamKey}) {
            // Taking one local copy lets all comparisons judge the same reading, although the
            // writer may replace the text meanwhile.
            const std::string t = s->text(index);
            bool known = false;
            for (const auto& v : values) known = known || t == v;
            whole = whole && known;
        }
        // The default volume is 1, so a reading from before the first write passes too.
        const float v = s->fmVolume;
        whole = whole && (v == 0.0f || v == 1.0f);
    }
    // The writer uses the locals by reference, so it has to end before they go out of scope.
    writer.join();
    EXPECT_TRUE(whole);
}

}  // namespace
