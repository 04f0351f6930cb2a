/*
 * Exercises the walks that pass over the parameter tree: copying parameters into the settings,
 * reading status, refreshing live values and deciding what is enabled. Tests set parameters as
 * text or change the fixture's inputs, run one or more walks, and then check settings, values,
 * labels, enabled flags or change marks. Much depends on change marks being used up: a walk that
 * acts on an edit must do so once, and a steady model must stay unmarked. Parameters are named by
 * their numeric ids, so a changed id in the tree shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "params/message_list.h"
#include "params/tree_test_support.h"

namespace {

using treetest::TreeFixture;

// Every type is set through its text form, so "0" turns a switch off and "COM3" picks a list
// entry.
void setText(TreeFixture& f, std::int32_t id, const char* text) { f.param(id).setValueText(0, text); }

// ---------------------------------------------------------------- walk shape

TEST(TreeWalks, EveryWalkEndsAtTheLastEntryInTheDecoderSection) {
    TreeFixture f;
    const std::vector<std::function<void(WalkState&)>> walks = {
        [&](WalkState& s) { f.walks->copyToSettings(s); },
        [&](WalkState& s) { f.walks->readStatus(s); },
        [&](WalkState& s) { f.walks->refreshLive(s); },
        [&](WalkState& s) { f.walks->updateVisibility(s); },
    };
    for (const auto& walk : walks) {
        WalkState state;
        // Deliberately wrong start values: a walk has to reset the state it is given, or the end
        // position and level would come out shifted.
        state.position = 55;
        state.level = 7;
        walk(state);
        EXPECT_EQ(state.position, 99);
        EXPECT_EQ(state.level, -1);
        EXPECT_STREQ(state.section.primary, "Korvan Quendrix Decoder");
        EXPECT_EQ(state.section.count, 1);
    }
    WalkState built;
    // Built by hand rather than by build(), because the test needs the overload that hands back
    // the WalkState. The tree is built here without any choice lists filled in.
    TreeFixture g(false);
    g.model = std::make_unique<ParameterModel>(g.owner);
    buildParameterTree(*g.model, g.context, built);
    EXPECT_EQ(built.position, 99);
    EXPECT_STREQ(built.section.primary, "Korvan Quendrix Decoder");
}

TEST(TreeWalks, RefuseAModelThatDoesNotHoldTheTree) {
    TreeFixture f;
    ParamOwner owner;
    ParameterModel empty(owner);
    // The check happens in the constructor, before any walk could run over entries that are not
    // there.
    EXPECT_THROW(ParameterWalks(empty, f.context), std::logic_error);
}

// The first walks settle the enabled flags and the read-out texts; then no
// mark and no settings change is left.
void settle(TreeFixture& f) {
    f.walks->refreshVisibility();
    f.walks->copyToSettings();
    f.walks->refreshLive();
    f.walks->refreshStatus();
    f.clearAllMarks();
    // Called for its effect: taking the flag also lowers it, and the returned value is not needed.
    f.owner.takeSettingsChanged();
}

TEST(TreeWalks, WalksOverAnUnchangedModelMarkNothing) {
    TreeFixture f;
    settle(f);
    // Each walk gets its turn after settling, so a walk that writes an equal value but still sets
    // a mark is caught whatever its kind.
    f.walks->copyToSettings();
    f.walks->readStatus();
    f.walks->refreshLive();
    f.walks->refreshVisibility();
    f.walks->refreshStatus();
    for (std::size_t i = 0; i < f.model->size(); ++i) {
        Param& p = f.model->at(i);
        for (int c = 0; c < kChangeColumns; ++c) {
            EXPECT_FALSE(p.valueChangedFor(c)) << p.id() << " column " << c;
            EXPECT_FALSE(p.takeEnabledChanged(c)) << p.id();
        }
    }
    EXPECT_FALSE(f.owner.settingsChanged());
}

// A save tied to the settings-changed flag must not rewrite the file for
// status traffic: messages, read-outs and layout changes leave the flag down.
TEST(SettingsChangedFlag, StatusTrafficLeavesItDownAndASavedSettingRaisesIt) {
    TreeFixture f;
    settle(f);

    f.model->messageList()->addMessage("Receiving packets.", 0);
    f.measuredLoss.store(0.3f);
    f.walks->refreshLive();
    f.walks->refreshStatus();
    // Guards the test itself: without a real change in the read-out, a lowered flag would prove
    // nothing.
    EXPECT_TRUE(f.param(tree_ids::kMeasuredLoss).valueChangedFor(0)) << "the read-out did change";
    // Enabled and editable are layout, not saved values, so changing them must not cause a save.
    f.param(tree_ids::kBackupFile).setEnabled(false);
    f.param(tree_ids::kBackupFile).setEditable(false);
    EXPECT_FALSE(f.owner.settingsChanged());

    // The counter-check: a value that belongs in the settings file does raise the flag.
    f.as<PBool>(tree_ids::kBackupEnabled).setValue(true);
    EXPECT_TRUE(f.owner.takeSettingsChanged());
}

// The measured loss can stand above what the read-out's range holds (a
// rounding, a window just shortened): it is shown at the range's end, with no
// report, for no operator gave it.
TEST(LiveRefresh, AMeasuredLossBeyondTheRangeIsShownAtItsEndWithoutAReport) {
    TreeFixture f;
    settle(f);
    const auto& loss = f.as<PFloat>(tree_ids::kMeasuredLoss);
    // 0.50001174 and 1.0 both end at 0.5. The closing 0.25 shows that the read-out comes down
    // again and is not stuck at the limit.
    for (const float measured : {0.50001174f, 1.0f, 0.25f}) {
        f.measuredLoss.store(measured);
        f.walks->refreshLive();
        f.walks->refreshStatus();
        EXPECT_FLOAT_EQ(loss.value(), std::min(measured, 0.5f)) << measured;
    }
    // A range report would name the parameter by its label, so no log line may contain that label.
    for (const std::string& line : f.log.settledTexts()) EXPECT_EQ(line.find("Measured loss"), std::string::npos) << line;
}

// ---------------------------------------------------------------- copy walk

TEST(CopyWalk, EveryParameterFeedsItsField) {
    TreeFixture f;
    SettingsRecord& r = f.settings;
    CommonBase& w = f.web;
    // Ids and fields as the settings record lists them.
    const struct {
        std::int32_t id;
        const char* text;
        // The lambdas capture by reference and are called after the copy, so they see the settings
        // as the walk left them.
        std::function<bool()> holds;
    } cases[] = {
        {524, "0", [&] { return !w.webEnabled; }},
        {525, "8181", [&] { return w.webPort == 8181; }},
        {4121, "10.0.0.0/8", [&] { return w.webWhiteList == "10.0.0.0/8"; }},
        {4646, "0", [&] { return !r.decoderEnabled; }},
        {5349, "1", [&] { return r.streamProtected; }},
        {11284, "secret", [&] { return r.newPassword == "secret"; }},
        {11286, "00ff", [&] { return r.newHashKey == "00ff"; }},
        {5350, "0123456789abcdef0123456789abcdef", [&] { return r.streamHashKey == "0123456789abcdef0123456789abcdef"; }},
        {4647, "60000", [&] { return r.udpPort == 60000; }},
        {9048, "Headphones (ALSA)", [&] { return r.fmDevice == 3; }},
        {153, "0.5", [&] { return r.fmVolume == 0.5f; }},
        {4648, "2.5", [&] { return r.delaySeconds == 2.5f; }},
        {6885, "0.0005", [&] { return r.gpsDelay == 0.0005f; }},
        {461, "1", [&] { return r.tiltEnabled; }},
        {462, "-3", [&] { return r.tiltRc == -3.0f; }},
        {5256, "1", [&] { return r.highTiltEnabled; }},
        {5257, "4", [&] { return r.highTiltRc == 4.0f; }},
        {8097, "1", [&] { return r.backupEnabled; }},
        {4649, "/srv/b.wav", [&] { return r.backupFile == "/srv/b.wav"; }},
        {4650, "90", [&] { return r.backupTimeout == 90.0f; }},
        {7966, "1", [&] { return r.backupForce; }},
        {8098, "1", [&] { return r.shortDropsEnabled; }},
        {7967, "300", [&] { return r.dropMeasureTime == 300.0f; }},
        {7968, "0.4", [&] { return r.dropOnAbove == 0.4f; }},
        {7969, "0.3", [&] { return r.dropOffBelow == 0.3f; }},
        {7970, "12", [&] { return r.dropMinSeconds == 12.0f; }},
        {8099, "4", [&] { return r.dropMinCount == 4.0f; }},
        {10174, "1", [&] { return r.testToneEnabled; }},
        {10175, "Sweep 10 - 80 000 Hz", [&] { return r.testSignal == 12; }},
        {10176, "1000", [&] { return r.testFrequency == 1000.0f; }},
        {5889, "239.1.1.1", [&] { return r.multicastGroup == "239.1.1.1"; }},
        {7395, "wlan0", [&] { return r.multicastInterface == 3; }},
        {6671, "1", [&] { return r.monitorEnabled; }},
        {6672, "75", [&] { return r.deemphasis == 2; }},
        {6673, "Headphones (ALSA)", [&] { return r.monitorDevice == 3; }},
        {6674, "0.25", [&] { return r.monitorVolume == 0.25f; }},
        {6675, "6", [&] { return r.backupRewindHours == 6.0f; }},
        {6676, "1", [&] { return r.fileOnStreamDrop; }},
        {6677, "1", [&] { return r.fileOnStreamOk; }},
        {6679, "1", [&] { return r.gpsEnabled; }},
        {6759, "COM3", [&] { return r.nmeaPort == 3; }},
        {6760, "/dev/ttyUSB0", [&] { return r.nmeaDeviceName == "/dev/ttyUSB0"; }},
        {7731, "1", [&] { return r.measureLoopback; }},
    };
    // One fixture serves all rows, so earlier edits stay in place, and each row is checked right
    // after its own copy. List choices arrive as numbers, not texts: "Headphones (ALSA)" becomes
    // device 3, the sweep becomes signal 12, and "75" becomes de-emphasis 2. A new saved parameter
    // needs a row here, or a field left out of the copy walk goes unnoticed.
    for (const auto& c : cases) {
        setText(f, c.id, c.text);
        f.walks->copyToSettings();
        EXPECT_TRUE(c.holds()) << c.id;
    }
    // The applier's own field is never taken from a parameter.
    r.streamKeyPresent = true;
    // The flag was set directly in the record; the copy must leave it true.
    f.walks->copyToSettings();
    EXPECT_TRUE(r.streamKeyPresent);
}

TEST(CopyWalk, ResolvesTheMulticastInterfaceOnlyAfterAChange) {
    TreeFixture f;
    std::string& address = f.settings.multicastInterfaceAddress;
    const struct {
        const char* chosen;
        const char* address;
    } cases[] = {
        {"lo", "127.0.0.1"},
        {"Automatic", ""},
        {treetest::kLongNameA, "10.0.0.5"},  // a later adapter with the same first 32 characters wins
        {"wlan0", ""},                       // no IPv4 address
        {"lo", "127.0.0.1"},
        {"eth9", ""},                        // an adapter that has gone
    };
    for (const auto& c : cases) {
        setText(f, 7395, c.chosen);
        f.walks->copyToSettings();
        EXPECT_EQ(address, c.address) << c.chosen;
    }
    // Without a new change of the selection nothing is resolved again.
    address = "kept";
    // "kept" is no address an adapter could supply, so finding it afterwards proves that neither
    // walk wrote the field.
    f.walks->copyToSettings();
    f.walks->readStatus();
    EXPECT_EQ(address, "kept");
    // Any walk may be the first to see a change; the copy walk then leaves the address alone.
    setText(f, 7395, "lo");
    // This walk uses up the change mark of the selection, so the copy below finds nothing left to
    // resolve.
    f.walks->readStatus();
    EXPECT_EQ(address, "127.0.0.1");
    address = "kept";
    f.walks->copyToSettings();
    EXPECT_EQ(address, "kept");
}

TEST(CopyWalk, HandsAChangedStreamKeyToTheDecoderHost) {
    TreeFixture f;
    EXPECT_TRUE(f.handedKeys.empty());  // the build hands nothing over
    f.walks->copyToSettings();
    EXPECT_TRUE(f.handedKeys.empty());
    setText(f, 5350, "0123456789abcdef0123456789abcdef");
    f.walks->copyToSettings();
    // The second copy must not hand the same key over again; the expected list holds it once.
    f.walks->copyToSettings();
    EXPECT_EQ(f.handedKeys, std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
}

TEST(CopyWalk, ApplyToRunningCopiesBeforeTheApplierRuns) {
    TreeFixture f;
    setText(f, 4647, "9999");
    std::int32_t portSeen = 0;
    // The callback reads the settings while applyToRunning is still under way, so 9999 shows that
    // the copy came first. Starting portSeen at 0 also makes the test fail if the callback is
    // never called.
    f.walks->applyToRunning([&] { portSeen = f.settings.udpPort; });
    EXPECT_EQ(portSeen, 9999);
}

TEST(CopyWalk, CopiesTheGpsReadOutsIntoTheModel) {
    TreeFixture f;
    // The opposite direction to refreshStatus: the parameters are set by hand and the copy walk
    // moves them to the model. 13024 and 13025 go to slot 1 as flag and text, 13033 to the second
    // of the further texts.
    f.as<PBool>(13024).setValue(true);
    f.as<PString>(13025).setText("12:00:00");
    f.as<PString>(13033).setText("1.50 seconds");
    f.walks->copyToSettings();
    const ParameterModel::GpsReadouts& gps = f.model->gpsReadouts();
    EXPECT_TRUE(gps.slots[1].flag);
    EXPECT_STREQ(gps.slots[1].text, "12:00:00");
    EXPECT_STREQ(gps.texts[1].data(), "1.50 seconds");
    // The lamp of slot 0 was not touched and must not pick up its neighbour's value.
    EXPECT_FALSE(gps.slots[0].flag);
}

// ---------------------------------------------------------------- live values

TEST(LiveRefresh, ScalesFollowTheMeasurementWindow) {
    TreeFixture f;
    f.measuredLoss = 0.1f;
    f.walks->readStatus();
    EXPECT_FLOAT_EQ(f.as<PFloat>(13185).value(), 0.1f);
    // The label turns the fraction into seconds of the measurement window: 0.1 of the window reads
    // as 18.0 seconds, so the window starts at 180 seconds.
    EXPECT_STREQ(f.param(13185).labelText(0, 0), "Measured loss|18.0 seconds silence");

    setText(f, 7967, "60");
    f.walks->readStatus();
    for (std::int32_t id : {7968, 7969, 13185}) EXPECT_FLOAT_EQ(f.as<PFloat>(id).displayScale2(), 60.0f) << id;
    // Only the scale follows the window; the stored fraction stays 0.25, which now reads as 0.25 *
    // 60 = 15.0 seconds.
    EXPECT_FLOAT_EQ(f.as<PFloat>(7968).value(), 0.25f);
    EXPECT_STREQ(f.param(7968).labelText(0, 0), "Force backup player on above|15.0 seconds silence");
}

TEST(LiveRefresh, AnEditedSwitchOffThresholdStaysBelowTheSwitchOnThreshold) {
    TreeFixture f;
    // Uses up marks left from the build, so that the next refresh sees only the edit made here.
    f.walks->refreshLive();
    setText(f, 7969, "0.4");  // above 0.25
    f.walks->refreshLive();
    EXPECT_FLOAT_EQ(f.as<PFloat>(7969).value(), 0.25f);
    // If the clamp left a mark for the walks, the next refresh would take it for an operator's
    // edit and clamp again, against the switch-on value of that moment.
    EXPECT_FALSE(f.param(7969).takeClientChanged(kWalkColumn));  // the clamp is no new edit

    setText(f, 7968, "0.1");  // lowering the other one does not clamp
    f.walks->refreshLive();
    // Off now stands at 0.25 above on at 0.1. That is accepted, because only an edit of the
    // switch-off threshold triggers the clamp.
    EXPECT_FLOAT_EQ(f.as<PFloat>(7969).value(), 0.25f);

    setText(f, 7969, "0.05");  // an edit below stays as it is
    f.walks->refreshLive();
    EXPECT_FLOAT_EQ(f.as<PFloat>(7969).value(), 0.05f);

    // Only the live refresh clamps.
    setText(f, 7969, "0.3");
    // These three walks must neither clamp the value nor use up its mark, because the live refresh
    // below still has to notice the edit.
    f.walks->copyToSettings();
    f.walks->readStatus();
    f.walks->refreshVisibility();
    EXPECT_FLOAT_EQ(f.as<PFloat>(7969).value(), 0.3f);
    f.walks->refreshLive();
    // Clamped to the switch-on threshold as it stands now, 0.1, not to the 0.25 of the first
    // clamp.
    EXPECT_FLOAT_EQ(f.as<PFloat>(7969).value(), 0.1f);
}

// ---------------------------------------------------------------- visibility

// The enabled entries of the decoder group, headers and line break left out.
std::set<std::int32_t> enabledInDecoderGroup(const TreeFixture& f) {
    std::int32_t first = 0;
    std::int32_t end = 0;
    f.model->subtreeRange(11030, first, end);
    std::set<std::int32_t> enabled;
    // The range is half-open: end is the first index after the group.
    for (std::int32_t i = first; i < end; ++i) {
        const Param& p = f.model->at(static_cast<std::size_t>(i));
        if (p.id() == -1 || p.typeCode() == 15 || p.id() == 11086) continue;
        if (p.isEnabled()) enabled.insert(p.id());
    }
    return enabled;
}

TEST(Visibility, WebSwitchGovernsPortAndWhiteList) {
    TreeFixture f;
    setText(f, 524, "0");
    WalkState state;
    // A single pass is enough here, and the same state can be passed in again for the next one.
    f.walks->updateVisibility(state);
    EXPECT_FALSE(f.param(525).isEnabled());
    EXPECT_FALSE(f.param(4121).isEnabled());
    setText(f, 524, "1");
    f.walks->updateVisibility(state);
    EXPECT_TRUE(f.param(525).isEnabled());
    EXPECT_TRUE(f.param(4121).isEnabled());
}

TEST(Visibility, TheDecoderSwitchLeavesOnlyTheKeyEntryFields) {
    TreeFixture f;
    // Without a stream key the key switch 5349 would be disabled from the start, and the test
    // could not show the decoder switch turning it off.
    f.settings.streamKeyPresent = true;
    f.walks->refreshVisibility();
    EXPECT_TRUE(f.param(5349).isEnabled());
    EXPECT_TRUE(f.param(11791).isEnabled());

    setText(f, 4646, "0");
    WalkState state;
    // Runs one pass at a time so that the state between passes can be checked.
    f.walks->updateVisibility(state);
    // The key switch goes in the first pass, its headings (which stand before it) in the second.
    EXPECT_FALSE(f.param(5349).isEnabled());
    EXPECT_TRUE(f.param(11791).isEnabled());
    // The headings are visited before the switch they depend on, so they see its flag from the
    // previous pass and need this second one.
    f.walks->updateVisibility(state);
    EXPECT_FALSE(f.param(11791).isEnabled());
    EXPECT_FALSE(f.param(11283).isEnabled());
    EXPECT_EQ(enabledInDecoderGroup(f), (std::set<std::int32_t>{11160, 4646, 11284, 11286}));

    // Written straight into the settings, not through parameters 11284 and 11286: entries 11285
    // and 11287 follow the fields in the record, once these are not empty.
    f.settings.newPassword = "pw";
    f.settings.newHashKey = "00";
    f.walks->refreshVisibility();
    EXPECT_EQ(enabledInDecoderGroup(f), (std::set<std::int32_t>{11160, 4646, 11284, 11285, 11286, 11287}));
}

TEST(Visibility, FollowsTheSwitchesOfTheDecoderGroup) {
    // What is enabled with every setting at its default, except for the measured loss 13185, which
    // depends on the thresholds and is added case by case.
    const std::set<std::int32_t> base = {11160, 4646, 4647, 5889, 7395, 4648, 11797, 11801, 11802, 8097,
                                         11159, 11795, 11498, 6679, 11794, 11284, 11286, 11496, 6676, 6677,
                                         11714, 11715};
    auto with = [&](std::initializer_list<std::int32_t> more) {
        std::set<std::int32_t> ids = base;
        ids.insert(more);
        return ids;
    };
    const std::set<std::int32_t> backup = {4650, 6675, 7966, 13262, 8098};
    const std::set<std::int32_t> drops = {7967, 7970, 7968, 7969, 8099};
    const std::set<std::int32_t> gps = {6759, 11793, 6885, 7731, 13023, 11771, 13034, 13030, 13024, 13026, 13032, 13033};
    // The first set is taken by value, so the shared constants stay unchanged and calls can be
    // nested.
    auto join = [](std::set<std::int32_t> a, const std::set<std::int32_t>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        std::vector<std::pair<std::int32_t, const char*>> settings;
        std::set<std::int32_t> enabled;
    } cases[] = {
        {"defaults: both thresholds above 0 show the measured loss", {}, with({13185})},
        {"a threshold at 0 hides it", {{7969, "0"}}, base},
        {"backup switch without a file", {{8097, "1"}}, with({13185, 4649})},
        {"backup file without the switch", {{4649, "b.wav"}}, with({13185})},
        {"backup usable", {{8097, "1"}, {4649, "b.wav"}}, join(with({13185, 4649}), backup)},
        {"short drops", {{8097, "1"}, {4649, "b.wav"}, {8098, "1"}}, join(join(with({13185, 4649}), backup), drops)},
        {"short drops without a usable backup", {{8097, "1"}, {8098, "1"}}, with({13185, 4649})},
        {"GPS with the named device", {{6679, "1"}}, join(with({13185, 6760}), gps)},
        {"GPS on a serial port", {{6679, "1"}, {6759, "COM3"}}, join(with({13185}), gps)},
        {"GPS locked with loopback measurement",
         {{6679, "1"}, {7731, "1"}},
         join(with({13185, 6760, 13028}), gps)},
    };
    // How to read the rows: the backup switch alone enables only the file entry 4649, and the rest
    // of the backup group needs the file name as well. Short drops count only on top of a usable
    // backup, so without a file their entries stay off. The device name 6760 is offered until a
    // serial port such as COM3 is chosen. The lamp 13028 needs the loopback switch 7731. Each case
    // gets its own tree, because settings would otherwise add up from row to row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TreeFixture f;
        for (const auto& [id, text] : c.settings) setText(f, id, text);
        f.walks->refreshVisibility();
        EXPECT_EQ(enabledInDecoderGroup(f), c.enabled);
    }

    // Read-outs that depend on GPS lamps.
    TreeFixture f;
    setText(f, 6679, "1");
    setText(f, 7731, "1");
    // The lamps are set by hand and refreshStatus is not run, since it would overwrite them from
    // the stored GPS status.
    f.as<PBool>(11771).setValue(true);
    f.as<PBool>(13030).setValue(true);
    f.as<PBool>(13024).setValue(true);
    f.as<PBool>(13026).setValue(true);
    f.as<PBool>(13028).setValue(true);
    f.walks->refreshVisibility();
    // Once locked there is no time to lock to show, so this text goes while the texts beside the
    // other lamps appear.
    EXPECT_FALSE(f.param(13034).isEnabled());
    for (std::int32_t id : {13031, 13025, 13027, 13029}) EXPECT_TRUE(f.param(id).isEnabled()) << id;
}

TEST(Visibility, OutputGroupsFollowTheirSwitches) {
    TreeFixture f;
    f.walks->refreshVisibility();
    // The dependent entries are off while the four switches set below are at their defaults; the
    // switches themselves are enabled, or they could never be turned on.
    for (std::int32_t id : {10175, 10176, 462, 5257, 6672, 6673, 6674}) EXPECT_FALSE(f.param(id).isEnabled()) << id;
    for (std::int32_t id : {9048, 153, 10174, 461, 5256, 6671, 10251}) EXPECT_TRUE(f.param(id).isEnabled()) << id;
    // All four are turned on together, so this shows that the dependants appear, not which switch
    // brings up which of them.
    for (std::int32_t id : {10174, 461, 5256, 6671}) setText(f, id, "1");
    f.walks->refreshVisibility();
    for (std::int32_t id : {10175, 10176, 462, 5257, 6672, 6673, 6674}) EXPECT_TRUE(f.param(id).isEnabled()) << id;
}

TEST(Visibility, ProtectionNeedsAKeyAndTheDecoder) {
    TreeFixture f;
    f.walks->refreshVisibility();
    // Three stages follow: without a key both entries are off, with a key the protection switch
    // becomes available, and only with that switch on does the key entry 5350 open.
    EXPECT_FALSE(f.param(5349).isEnabled());
    EXPECT_FALSE(f.param(5350).isEnabled());
    f.settings.streamKeyPresent = true;
    f.walks->refreshVisibility();
    EXPECT_TRUE(f.param(5349).isEnabled());
    // A key being present is not enough for this one; it also waits for the switch.
    EXPECT_FALSE(f.param(5350).isEnabled());
    setText(f, 5349, "1");
    f.walks->refreshVisibility();
    EXPECT_TRUE(f.param(5350).isEnabled());
}

}  // namespace
