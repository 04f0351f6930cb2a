/*
 * Drives a SettingsApplier with a settings record and checks the two things a pass produces:
 * values written to the run-time settings, and calls for the sound card, port, multicast group and
 * decoding, which a fake records as text. The applier compares the record with its own cache of
 * what it last applied, so a repeated pass is quiet. Switching decoding off returns that cache to
 * its start values, after which the next pass applies again what differs from them. Tests store 77
 * in run-time fields to see whether a pass writes them.
 */
#include "app/settings_applier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Turns each command into one line of text, so a single list comparison checks the calls, their
// arguments and their order.
class RecordingActions final : public ApplierActions {
public:
    void setSoundcard(std::int32_t device) override { calls.push_back("soundcard " + std::to_string(device)); }
    void setListeningPort(std::int32_t port) override { calls.push_back("port " + std::to_string(port)); }
    void stopListening() override { calls.push_back("no port"); }
    // A question, not a command: it leaves no entry, so the lists do not depend on how often it is
    // asked.
    bool waitingForPort() override { return portBusy; }
    void setMulticast(const std::string& group, const std::string& interfaceAddress) override {
        calls.push_back("multicast " + group + " @ " + interfaceAddress);
    }
    void requestDecoding(bool on) override { calls.push_back(on ? "decoding on" : "decoding off"); }

    std::vector<std::string> take() {
        std::vector<std::string> out;
        // Swapping empties the list as it is handed out, so each pass is checked alone.
        out.swap(calls);
        return out;
    }
    std::vector<std::string> calls;
    bool portBusy = false;
};

// The applier is constructed from the log, the run-time settings and the actions, so these must
// stay declared before it. The record is handed over at each pass, and a pass may write back to
// it: streamKeyPresent is set there.
struct Rig {
    Rig() : applier(runtime, actions, &log.logger) {}
    // The start-up apply with the record as it is; its actions are dropped.
    void applyFirst() {
        applier.apply(record);
        actions.take();
    }
    std::vector<std::string> apply() {
        applier.apply(record);
        return actions.take();
    }

    qxtest::CapturedLog log;
    RuntimeSettings runtime;
    RecordingActions actions;
    SettingsApplier applier;
    SettingsRecord record;
};

TEST(SettingsApplier, FirstApplyOfTheDefaultsWritesWhatDiffersFromTheStartValuesAndStartsDecoding) {
    Rig rig;
    // Fields whose defaults equal their start values must not be written: mark them.
    rig.runtime.nmeaPort.store(77);
    rig.runtime.tiltRc.store(77.0f);
    rig.runtime.monitorVolume.store(77.0f);
    rig.runtime.backupRewindSeconds.store(77);
    rig.runtime.dropMeasureTime.store(77.0f);
    rig.runtime.dropMinSeconds.store(77.0f);
    rig.runtime.dropMinCount.store(77.0f);
    rig.runtime.loopbackInputChannel.store(77);
    rig.runtime.monitorEnabled.store(true);
    // And the ones that are written.
    rig.runtime.delaySeconds.store(77.0f);
    rig.runtime.backupTimeoutSeconds.store(77);
    rig.runtime.deemphasisMode.store(77);
    rig.runtime.monitorDevice.store(77);
    rig.runtime.highTiltRc.store(77.0f);
    rig.runtime.fmVolume.store(77.0f);
    rig.runtime.gpsDelaySeconds.store(77.0f);

    EXPECT_THAT(rig.apply(), ElementsAre("soundcard 0", "port 8854", "decoding on"));

    EXPECT_EQ(rig.runtime.delaySeconds.load(), 1.0f);
    EXPECT_EQ(rig.runtime.gpsDelaySeconds.load(), 0.0f);
    EXPECT_EQ(rig.runtime.fmVolume.load(), 1.0f);
    EXPECT_EQ(rig.runtime.backupTimeoutSeconds.load(), 60);
    EXPECT_EQ(rig.runtime.deemphasisMode.load(), 1);
    EXPECT_EQ(rig.runtime.monitorDevice.load(), 0);
    EXPECT_EQ(rig.runtime.highTiltRc.load(), 0.0f);

    // These survive because a pass does not read the run-time settings to find differences; a 77
    // stored there from outside goes unnoticed.
    EXPECT_EQ(rig.runtime.nmeaPort.load(), 77);
    EXPECT_EQ(rig.runtime.tiltRc.load(), 77.0f);
    EXPECT_EQ(rig.runtime.monitorVolume.load(), 77.0f);
    EXPECT_EQ(rig.runtime.backupRewindSeconds.load(), 77);
    EXPECT_EQ(rig.runtime.dropMeasureTime.load(), 77.0f);
    EXPECT_EQ(rig.runtime.dropMinSeconds.load(), 77.0f);
    EXPECT_EQ(rig.runtime.dropMinCount.load(), 77.0f);
    EXPECT_EQ(rig.runtime.loopbackInputChannel.load(), 77);
    EXPECT_TRUE(rig.runtime.monitorEnabled.load());

    EXPECT_FALSE(rig.record.streamKeyPresent);
    EXPECT_TRUE(rig.applier.applied().listening);
    // Nothing changed: a second pass does nothing at all.
    rig.runtime.delaySeconds.store(77.0f);
    EXPECT_THAT(rig.apply(), IsEmpty());
    EXPECT_EQ(rig.runtime.delaySeconds.load(), 77.0f);
}

// One changed field: what the run-time settings read afterwards, and the
// actions it triggers (none for most). Each case starts from an applied
// default record, and a second pass with the same record must do nothing.
struct FieldCase {
    const char* name;
    std::function<void(SettingsRecord&)> change;
    // Cases whose effect shows only as an action return true here and rely on the action list.
    std::function<bool(const RuntimeSettings&)> reached;
    std::vector<std::string> actions;
    // Switching decoding off returns the cache to its start values: the next
    // pass applies again what differs from them, the one after that nothing.
    std::vector<std::string> afterSwitchOff{};
};

std::vector<FieldCase> fieldCases() {
    using R = SettingsRecord;
    using S = const RuntimeSettings;
    // Values worked out on the way: 1.5 h * 3600 = 5400 s; 0.0002 h is 0.72 s and rounds to 1; a
    // time-out of 12.7 s is cut to 12. The backup player is allowed only with both the switch and
    // a file set. A port outside 1 to 65535 stops listening but sends no "decoding off". The
    // decoder case stays off, so its later pass lists the sound card and port without "decoding
    // on".
    return {
        {"monitor", [](R& r) { r.monitorEnabled = true; }, [](S& s) { return s.monitorEnabled.load(); }, {}},
        {"de-emphasis", [](R& r) { r.deemphasis = 2; }, [](S& s) { return s.deemphasisMode.load() == 2; }, {}},
        {"monitor device", [](R& r) { r.monitorDevice = 4; }, [](S& s) { return s.monitorDevice.load() == 4; }, {}},
        {"monitor volume", [](R& r) { r.monitorVolume = 0.5f; }, [](S& s) { return s.monitorVolume.load() == 0.5f; },
         {}},
        {"rewind hours to seconds", [](R& r) { r.backupRewindHours = 1.5f; },
         [](S& s) { return s.backupRewindSeconds.load() == 5400; }, {}},
        {"rewind rounds to the nearest second", [](R& r) { r.backupRewindHours = 0.0002f; },
         [](S& s) { return s.backupRewindSeconds.load() == 1; }, {}},
        {"file on drop", [](R& r) { r.fileOnStreamDrop = true; }, [](S& s) { return s.notifyOnDrop.load(); }, {}},
        {"file on ok", [](R& r) { r.fileOnStreamOk = true; }, [](S& s) { return s.notifyOnOk.load(); }, {}},
        {"gps switches the sound card with the applied device", [](R& r) { r.gpsEnabled = true; },
         [](S& s) { return s.gpsMode.load() && s.gpsModeMirror.load(); }, {"soundcard 0"}},
        {"nmea device name", [](R& r) { r.nmeaDeviceName = "/dev/ttyUSB0"; },
         [](S& s) { return s.nmeaDeviceName() == "/dev/ttyUSB0"; }, {}},
        {"nmea port", [](R& r) { r.nmeaPort = 3; }, [](S& s) { return s.nmeaPort.load() == 3; }, {}},
        {"loop-back", [](R& r) { r.measureLoopback = true; },
         [](S& s) { return s.loopbackInputChannel.load() == 1 && s.loopbackOutputChannel.load() == 1; }, {}},
        {"fm device", [](R& r) { r.fmDevice = 3; }, [](S&) { return true; }, {"soundcard 3"}},
        {"delay", [](R& r) { r.delaySeconds = 2.5f; }, [](S& s) { return s.delaySeconds.load() == 2.5f; }, {}},
        {"gps delay", [](R& r) { r.gpsDelay = 0.0005f; }, [](S& s) { return s.gpsDelaySeconds.load() == 0.0005f; },
         {}},
        {"tilt", [](R& r) { r.tiltEnabled = true; }, [](S& s) { return s.tiltEnabled.load(); }, {}},
        {"tilt rc", [](R& r) { r.tiltRc = 2.0f; }, [](S& s) { return s.tiltRc.load() == 2.0f; }, {}},
        {"high tilt", [](R& r) { r.highTiltEnabled = true; }, [](S& s) { return s.highTiltEnabled.load(); }, {}},
        {"high tilt rc", [](R& r) { r.highTiltRc = 1.5f; }, [](S& s) { return s.highTiltRc.load() == 1.5f; }, {}},
        {"volume", [](R& r) { r.fmVolume = 0.5f; }, [](S& s) { return s.fmVolume.load() == 0.5f; }, {}},
        {"backup timeout truncated", [](R& r) { r.backupTimeout = 12.7f; },
         [](S& s) { return s.backupTimeoutSeconds.load() == 12; }, {}},
        {"backup file alone does not allow the backup player", [](R& r) { r.backupFile = "/srv/backup.wav"; },
         [](S& s) { return s.backupFile() == "/srv/backup.wav" && !s.backupEnabled.load(); }, {}},
        {"backup switch without a file does not allow it either", [](R& r) { r.backupEnabled = true; },
         [](S& s) { return !s.backupEnabled.load(); }, {}},
        {"backup switch with a file and a time-out allows it",
         [](R& r) {
             // The time-out needs no change here: its default is 60 seconds.
             r.backupEnabled = true;
             r.backupFile = "/srv/backup.wav";
         },
         [](S& s) { return s.backupEnabled.load(); }, {}},
        {"backup force", [](R& r) { r.backupForce = true; }, [](S& s) { return s.backupForce.load(); }, {}},
        {"short drops", [](R& r) { r.shortDropsEnabled = true; }, [](S& s) { return s.shortDropsEnabled.load(); },
         {}},
        {"measurement time", [](R& r) { r.dropMeasureTime = 60.0f; },
         [](S& s) { return s.dropMeasureTime.load() == 60.0f; }, {}},
        {"turn-on share", [](R& r) { r.dropOnAbove = 0.3f; }, [](S& s) { return s.dropOnAbove.load() == 0.3f; }, {}},
        {"turn-off share", [](R& r) { r.dropOffBelow = 0.1f; }, [](S& s) { return s.dropOffBelow.load() == 0.1f; },
         {}},
        {"minimum seconds", [](R& r) { r.dropMinSeconds = 7.0f; },
         [](S& s) { return s.dropMinSeconds.load() == 7.0f; }, {}},
        {"minimum count", [](R& r) { r.dropMinCount = 4.0f; }, [](S& s) { return s.dropMinCount.load() == 4.0f; },
         {}},
        {"multicast group", [](R& r) { r.multicastGroup = "239.1.2.3"; }, [](S&) { return true; },
         {"multicast 239.1.2.3 @ "}},
        {"multicast adapter alone subscribes again with the old group",
         [](R& r) { r.multicastInterfaceAddress = "10.0.0.5"; }, [](S&) { return true; }, {"multicast  @ 10.0.0.5"}},
        {"port", [](R& r) { r.udpPort = 9000; }, [](S&) { return true; }, {"port 9000"}},
        {"port above 65535 is not applied and stops reception only", [](R& r) { r.udpPort = 70000; },
         [](S&) { return true; }, {"no port"}},
        {"port 0 is not applied and stops reception only", [](R& r) { r.udpPort = 0; }, [](S&) { return true; },
         {"no port"}},
        {"negative port is not applied and stops reception only", [](R& r) { r.udpPort = -8854; },
         [](S&) { return true; }, {"no port"}},
        {"test tone applies the waiting signal and frequency", [](R& r) { r.testToneEnabled = true; },
         [](S& s) { return s.testToneEnabled.load() && s.testSignal.load() == 0 && s.testFrequency.load() == 400.0f; },
         {}},
        {"test frequency waits while the tone is off", [](R& r) { r.testFrequency = 1000.0f; },
         [](S& s) { return s.testFrequency.load() == 400.0f && !s.testToneEnabled.load(); }, {}},
        {"protection without a key stays off, wanted", [](R& r) { r.streamProtected = true; },
         [](S& s) { return !s.streamProtected.load() && s.streamProtectionWanted.load(); }, {}},
        {"decoder off", [](R& r) { r.decoderEnabled = false; }, [](S&) { return true; }, {"decoding off"},
         {"soundcard 0", "port 8854"}},
    };
}

TEST(SettingsApplier, AChangedFieldReachesTheRunTimeSettingsAndTriggersOnlyItsAction) {
    for (const FieldCase& c : fieldCases()) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // With the defaults applied first, the changed field is the only difference the next pass
        // can find.
        rig.applyFirst();
        c.change(rig.record);
        EXPECT_EQ(rig.apply(), c.actions);
        EXPECT_TRUE(c.reached(rig.runtime));
        if (!c.afterSwitchOff.empty()) {
            EXPECT_EQ(rig.apply(), c.afterSwitchOff);
        }
        // Unchanged since: nothing happens.
        EXPECT_THAT(rig.apply(), IsEmpty());
        EXPECT_TRUE(c.reached(rig.runtime));
    }
}

TEST(SettingsApplier, ProtectionFollowsTheSwitchOnceAKeyExists) {
    Rig rig;
    rig.record.streamProtected = true;
    rig.applyFirst();
    // The switch is on but there is no key, so protection stays off and the record says so.
    EXPECT_FALSE(rig.runtime.streamProtected.load());
    EXPECT_FALSE(rig.record.streamKeyPresent);

    rig.runtime.setText(RuntimeSettings::kPendingStreamKey, "000102030405060708090a0b0c0d0e0f");
    // The key goes straight into the run-time settings and the record is untouched, so each pass
    // has to look for a key itself; finding one needs no action.
    EXPECT_THAT(rig.apply(), IsEmpty());
    EXPECT_TRUE(rig.record.streamKeyPresent);
    EXPECT_TRUE(rig.runtime.streamProtected.load());

    // The decryptor adopting the key keeps it present.
    rig.runtime.moveText(RuntimeSettings::kPendingStreamKey, RuntimeSettings::kActiveStreamKey);
    // The key now sits in the active slot, and a key there counts as much as a pending one.
    rig.apply();
    EXPECT_TRUE(rig.runtime.streamProtected.load());

    rig.record.streamProtected = false;
    rig.apply();
    EXPECT_FALSE(rig.runtime.streamProtected.load());
}

TEST(SettingsApplier, SwitchingOffAndOnAgainAppliesEverySettingAgain) {
    Rig rig;
    rig.record.multicastGroup = "239.1.2.3";
    rig.record.multicastInterfaceAddress = "10.0.0.5";
    rig.record.delaySeconds = 3.0f;
    rig.record.fmDevice = 3;
    rig.applyFirst();

    rig.record.decoderEnabled = false;
    EXPECT_THAT(rig.apply(), ElementsAre("decoding off"));
    // Applying again while off re-applies once, and is quiet afterwards.
    rig.runtime.delaySeconds.store(77.0f);
    // Sound card, multicast group and port come in this order, and "decoding off" is not sent a
    // second time.
    EXPECT_THAT(rig.apply(), ElementsAre("soundcard 3", "multicast 239.1.2.3 @ 10.0.0.5", "port 8854"));
    EXPECT_EQ(rig.runtime.delaySeconds.load(), 3.0f);
    EXPECT_THAT(rig.apply(), IsEmpty());

    rig.record.decoderEnabled = true;
    // The passes before already brought the cache up to date, so only the switch is left to
    // report.
    EXPECT_THAT(rig.apply(), ElementsAre("decoding on"));

    // Off and on between two passes: the second finds the cache at its start values.
    rig.record.decoderEnabled = false;
    rig.apply();
    rig.record.decoderEnabled = true;
    rig.runtime.delaySeconds.store(77.0f);
    // Here no second pass ran while off, so the settings and the switch arrive together, decoding
    // last.
    EXPECT_THAT(rig.apply(),
                ElementsAre("soundcard 3", "multicast 239.1.2.3 @ 10.0.0.5", "port 8854", "decoding on"));
    // The foreign 77 is overwritten, which shows that plain values are applied again and not just
    // the actions.
    EXPECT_EQ(rig.runtime.delaySeconds.load(), 3.0f);
}

TEST(SettingsApplier, AnUnusablePortClosesTheSocketAndLeavesDecodingOnUntilAUsableOneReturns) {
    Rig rig;
    rig.applyFirst();
    rig.record.udpPort = 70000;
    EXPECT_THAT(rig.apply(), ElementsAre("no port"));
    // The cache keeps the refused number too; that is what makes the next pass quiet.
    EXPECT_EQ(rig.applier.applied().port, 70000);
    // While it stands, each pass remembers it and tries nothing.
    EXPECT_THAT(rig.apply(), IsEmpty());

    rig.record.udpPort = 8854;
    // 8854 was in use before, but the cache holds 70000 by now, so it counts as a change and is
    // opened again.
    EXPECT_THAT(rig.apply(), ElementsAre("port 8854"));

    // One warning per bad port, however often the passes run; a new bad port warns again.
    rig.record.udpPort = 0;
    rig.apply();
    rig.apply();
    // Four passes saw a bad port, two for each number, and two warnings come out. ElementsAre also
    // rules out any other message.
    EXPECT_THAT(rig.log.drainTexts(),
                ElementsAre("UDP port 70000 cannot be used (only 1 to 65535): reception stays off until a valid port is set",
                            "UDP port 0 cannot be used (only 1 to 65535): reception stays off until a valid port is set"));
}

// The port set again while another socket holds it is tried at once, not at
// the receiver's next attempt; a port that listens is left alone.
TEST(SettingsApplier, TheSamePortSetAgainWhileItIsBusyIsTriedAtOnce) {
    Rig rig;
    rig.applyFirst();
    rig.actions.portBusy = true;
    // The record is unchanged since the first pass; the busy port alone causes the new attempt.
    EXPECT_THAT(rig.apply(), ElementsAre("port 8854"));
    rig.record.udpPort = 0;  // unusable: closes, and is never tried again
    EXPECT_THAT(rig.apply(), ElementsAre("no port"));
    // portBusy is still true here, so a busy answer must not bring back an unusable port.
    EXPECT_THAT(rig.apply(), IsEmpty());
    rig.record.udpPort = 8854;
    rig.actions.portBusy = false;
    EXPECT_THAT(rig.apply(), ElementsAre("port 8854"));
    EXPECT_THAT(rig.apply(), IsEmpty());
}

TEST(SettingsApplier, GpsBeforeAnyDeviceSwitchesWithNoDeviceThenWithTheRealOne) {
    Rig rig;
    rig.record.gpsEnabled = true;
    rig.record.fmDevice = 2;
    // The GPS step runs before the device step and uses the device applied so far, which is -2
    // before any has been set. The device step then sends 2, so the first pass switches twice.
    EXPECT_THAT(rig.apply(), ElementsAre("soundcard -2", "soundcard 2", "port 8854", "decoding on"));
    EXPECT_TRUE(rig.runtime.gpsMode.load());
}

TEST(SettingsApplier, ATestSignalChangedWhileTheToneIsOffArrivesWithTheTone) {
    Rig rig;
    rig.applyFirst();
    rig.record.testSignal = 5;
    rig.record.testFrequency = 1000.0f;
    rig.apply();
    // The tone is off, so the changed values wait. The cache must not take them as applied, or the
    // later pass would find no difference and lose them.
    EXPECT_EQ(rig.runtime.testSignal.load(), 0);
    EXPECT_EQ(rig.runtime.testFrequency.load(), 400.0f);
    rig.record.testToneEnabled = true;
    rig.apply();
    EXPECT_EQ(rig.runtime.testSignal.load(), 5);
    EXPECT_EQ(rig.runtime.testFrequency.load(), 1000.0f);
}

TEST(SettingsApplier, TextsAreComparedAndKeptOverTheirLength) {
    Rig rig;
    // 300 characters exceed each limit checked below: 260 for the backup file, 256 for the device
    // name and 64 for the multicast group.
    std::string longName(300, 'a');
    rig.record.backupFile = longName;
    rig.record.nmeaDeviceName = longName;
    rig.record.multicastGroup = longName;
    rig.applyFirst();
    EXPECT_EQ(rig.runtime.backupFile(), std::string(260, 'a'));
    EXPECT_EQ(rig.runtime.nmeaDeviceName(), std::string(256, 'a'));
    // The cut group is read from the applier's cache, the side the next comparison uses.
    EXPECT_EQ(rig.applier.applied().multicastGroup, std::string(64, 'a'));

    // A difference beyond the compared length is no change.
    longName[280] = 'b';
    rig.record.backupFile = longName;
    rig.record.nmeaDeviceName = longName;
    rig.record.multicastGroup = longName;
    EXPECT_THAT(rig.apply(), IsEmpty());
}

TEST(SettingsApplier, DelaysReachTheRingsOnlyInsideTheirRange) {
    struct Case {
        float delay;
        float expectedDelay;
        float gpsDelay;
        float expectedGpsDelay;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Delays are held to 0.022 to 9 s and GPS delays to -0.001 to 0.001 s: 12 becomes 9, -3
    // becomes 0.022. NaN and infinity take the defaults 1.0 and 0.0 instead of the nearest limit,
    // so an infinite delay gives 1.0 and not 9.
    for (const Case c : {Case{12.0f, 9.0f, 0.5f, 0.001f}, Case{0.0f, 0.022f, -0.5f, -0.001f},
                         Case{-3.0f, 0.022f, 0.0002f, 0.0002f}, Case{nan, 1.0f, nan, 0.0f},
                         Case{inf, 1.0f, -inf, 0.0f}, Case{0.5f, 0.5f, -0.0002f, -0.0002f}}) {
        SCOPED_TRACE(c.delay);
        Rig rig;
        rig.record.delaySeconds = c.delay;
        rig.record.gpsDelay = c.gpsDelay;
        rig.applyFirst();
        EXPECT_EQ(rig.runtime.delaySeconds.load(), c.expectedDelay);
        EXPECT_EQ(rig.runtime.gpsDelaySeconds.load(), c.expectedGpsDelay);
    }
}

TEST(SettingsApplier, WholeNumbersNeverOverflow) {
    // Fractions are cut towards zero, so -12.9 gives -12 and not -13. NaN gives 0, and values too
    // large for 32 bits stop at the limits; a plain cast of those would be undefined in C++.
    EXPECT_EQ(SettingsApplier::toWholeNumber(12.9), 12);
    EXPECT_EQ(SettingsApplier::toWholeNumber(-12.9), -12);
    EXPECT_EQ(SettingsApplier::toWholeNumber(std::nan("")), 0);
    EXPECT_EQ(SettingsApplier::toWholeNumber(1e30), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(SettingsApplier::toWholeNumber(-1e30), std::numeric_limits<std::int32_t>::min());

    Rig rig;
    // The same conversion through whole fields: a NaN time-out becomes 0, and 1e30 hours,
    // multiplied by 3600, stops at the largest 32-bit number.
    rig.record.backupTimeout = std::numeric_limits<float>::quiet_NaN();
    rig.record.backupRewindHours = 1e30f;
    rig.applyFirst();
    EXPECT_EQ(rig.runtime.backupTimeoutSeconds.load(), 0);
    EXPECT_EQ(rig.runtime.backupRewindSeconds.load(), std::numeric_limits<std::int32_t>::max());
}

}  // namespace
