/*
 * Checks a parameter model on short lists put together by hand. A test adds parameters, calls
 * finishBuild, and then looks them up by id, asks for a group's range or walks its child groups;
 * the choice lists have to be built before the parameters that show them. Other tests follow the
 * owner that the model attaches itself to, and the lock and the load and refresh gates that
 * threads share. Positions in the tables count from 0 in the order of adding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "params/message_list.h"
#include "params/param_display.h"
#include "params/param_values.h"
#include "params/parameter_model.h"
#include "params/support/param_fixture.h"

namespace {

using paramtest::ParamFixture;

// The owner comes from a base class, so it exists before the model that refers to it and is
// destroyed after it.
struct Model : ::testing::Test, ParamFixture {
    ParameterModel model{owner};

    // Makes the header from id and name, passes the remaining arguments to T's constructor and
    // hands the object to the model. The returned reference stays usable, which lets the tests
    // compare addresses with what find returns.
    template <typename T, typename... Args>
    T& addNew(std::int32_t id, const char* name, Args&&... args) {
        return model.add(std::make_unique<T>(model.header(id, makeNameList(name)), std::forward<Args>(args)...));
    }
};

TEST_F(Model, FindsParametersByIdWithinTheIndexOnly) {
    auto& heading = addNew<PHr>(13232, "Output", 1);
    addNew<PBr>(-1, nullptr, 1);
    model.add(std::make_unique<Param>(model.header(4000, makeNameList("Link")), kTypeLink));
    auto& first = addNew<PInt>(11714, "First|%d", 2, 16, 0);
    // Same id as the entry before it: the index holds one entry for an id and the later one takes
    // the place, while both still count in the list.
    auto& later = addNew<PInt>(11714, "Later|%d", 2, 16, 0);
    // The index ends below 13271, so this entry is listed and logged but cannot be found.
    addNew<PInt>(13271, "Too high|%d", 2, 16, 0);
    // The header says 0, yet the entry is found as 11086 below: this type brings its own id.
    auto& list = model.add(std::make_unique<PKorvanKoekError>(model.header(0)));
    model.finishBuild();

    EXPECT_EQ(model.parameterCount(), 7);
    EXPECT_EQ(model.size(), 7u);
    EXPECT_EQ(model.find(13232), &heading);
    EXPECT_EQ(model.find(-1), nullptr);
    EXPECT_EQ(model.find(13271), nullptr);
    EXPECT_EQ(model.find(20000), nullptr);
    EXPECT_EQ(model.find(4000), nullptr) << "a link stands for another id";
    EXPECT_EQ(model.find(1), nullptr);
    EXPECT_EQ(model.find(11714), &later);
    EXPECT_NE(model.find(11714), &first);
    EXPECT_EQ(model.find(11086), &list);
    EXPECT_EQ(&model.at(model.size() - 1), &list);
    EXPECT_EQ(model.at(1).typeCode(), kTypeLineBreak) << "unindexed elements stay in the list";
    EXPECT_TRUE(log.sink->waitFor("Parameter id 13271 is not below 13271", 1, paramtest::kLogWait));
}

TEST_F(Model, TypedLookupsOfTheTree) {
    auto& measure = addNew<PFloat>(7967, "Measure dropouts over|%.0f sec", FloatSpec{1.0f, 3600.0f, 1.0f, 180.0f, 0});
    auto& mainWave = model.add(std::make_unique<PWave>(model.header(10172), nullptr, nullptr, false, 0.1f, true));
    model.finishBuild();
    EXPECT_EQ(model.findFloat(7967), &measure);
    // Id 10172 exists, but as a wave; a typed lookup answers null for another type.
    EXPECT_EQ(model.findFloat(10172), nullptr);
    EXPECT_EQ(model.findMainWave(), &mainWave);
    EXPECT_EQ(model.messageList(), nullptr);
}

// A range is half open: it starts just after the header and stops at the first later group whose
// depth is the same or smaller. Id 10184 stands at 2 with depth 1 and the next group of depth 1 is
// at 4, so its range is 3 to 4. Below 11030 the groups at 5 and 7 are deeper, so its range runs to
// the end, 9.
TEST_F(Model, SubtreeRangesRunToTheNextGroupThatIsNotDeeper) {
    addNew<PHr>(13232, "Output", 1);                 // 0
    addNew<PSubLevel>(10178, "Main", 0);             // 1
    addNew<PSubLevel>(10184, "Web interface", 1);    // 2
    addNew<PBool>(524, "Enable web interface|%s", true, PBool::kSwitch);  // 3
    addNew<PSubLevel>(11030, "Qdrx", 1);             // 4
    addNew<PSubLevel>(11796, "GPS", 2);              // 5
    addNew<PBool>(6679, "Enable GPS synchronization|%s", false, PBool::kCheckBox);  // 6
    addNew<PSubLevel>(11792, "Security", 2);         // 7
    addNew<PBool>(5349, "Password protect stream|%s", false, PBool::kCheckBox);  // 8
    model.finishBuild();

    // Id 10387 is not in this list; as a root it stands for the whole of it, 0 to 9, including
    // what comes before the first group.
    const struct {
        std::int32_t root;
        std::int32_t first, end;
    } cases[] = {
        {10387, 0, 9}, {10178, 2, 9}, {10184, 3, 4}, {11030, 5, 9}, {11796, 6, 7}, {11792, 8, 9},
    };
    for (const auto& c : cases) {
        // No range can hold -5, so a result that was not written would show.
        std::int32_t first = -5, end = -5;
        EXPECT_TRUE(model.subtreeRange(c.root, first, end)) << c.root;
        EXPECT_EQ(first, c.first) << c.root;
        EXPECT_EQ(end, c.end) << c.root;
    }
    std::int32_t first = -5, end = -5;
    EXPECT_FALSE(model.subtreeRange(524, first, end)) << "not a group header";
    EXPECT_EQ(first, end);
}

// For group 11030 at 3: position 4 is a child, 5 is one level too deep, 6 is a child, 7 leads back
// to 11796, 8 is inactive, 9 names a switch, and the group at 10 has the same depth and ends the
// walk.
TEST_F(Model, FindNextLinkedWalksTheActiveChildGroupsAndTheirLinks) {
    // A link carries the id of the entry it stands for, so it adds a second way to reach that
    // entry.
    const auto link = [&](std::int32_t id, bool active) {
        model.add(std::make_unique<Param>(model.header(id), kTypeLink)).setActive(active);
    };
    addNew<PSubLevel>(10178, "Main", 0);           // 0
    addNew<PSubLevel>(10184, "Web interface", 1);  // 1
    addNew<PBool>(524, "Enable web interface|%s", true, PBool::kSwitch);  // 2
    addNew<PSubLevel>(11030, "Qdrx", 1);           // 3
    addNew<PSubLevel>(11796, "GPS", 2);            // 4
    addNew<PSubLevel>(11800, "Deeper", 3);         // 5
    addNew<PSubLevel>(11792, "Security", 2);       // 6
    link(11796, true);                             // 7: GPS once more
    link(11792, false);                            // 8: not active
    link(524, true);                               // 9: no group
    addNew<PSubLevel>(11900, "Next", 1);           // 10
    model.finishBuild();

    struct Found {
        std::int32_t id;
        std::int32_t cursor;
        bool operator==(const Found&) const = default;
    };
    // The series a caller walks: the group's own id first, then each found one.
    const auto children = [&](std::int32_t group) {
        std::vector<Found> found;
        std::int32_t cursor = -1;
        // The cursor lets the walk end. Id 11796 comes up at 4 and again through the link at 7;
        // going on by id alone would lead back to 4 and repeat the round for ever. After a link
        // the cursor holds the link's position, after a direct child -1.
        for (Param* child = model.findNextLinked(group, group, cursor); child != nullptr;
             child = model.findNextLinked(group, child->id(), cursor)) {
            found.push_back({child->id(), cursor});
        }
        return found;
    };
    EXPECT_EQ(children(10178), (std::vector<Found>{{10184, -1}, {11030, -1}, {11900, -1}}));
    EXPECT_EQ(children(11030), (std::vector<Found>{{11796, -1}, {11792, -1}, {11796, 7}}));
    EXPECT_EQ(children(11796), (std::vector<Found>{{11800, -1}}));
    EXPECT_EQ(children(10184), std::vector<Found>{});
    EXPECT_EQ(children(11900), std::vector<Found>{});
    EXPECT_EQ(children(524), std::vector<Found>{}) << "not a group";
    EXPECT_EQ(children(4000), std::vector<Found>{}) << "no such id";
    std::int32_t cursor = -1;
    EXPECT_EQ(model.findNextLinked(10178, 4000, cursor), nullptr) << "no such start";
    // A cursor of 0 or more takes the place of the start.
    cursor = 7;
    // After position 7 only the inactive link and the link to a switch are left in the group.
    EXPECT_EQ(model.findNextLinked(11030, 11030, cursor), nullptr);
    cursor = 3;
    // The start id 10184 is passed over: the search goes on after position 3, finds the direct
    // child at 4 and sets the cursor back to -1.
    EXPECT_EQ(model.findNextLinked(11030, 10184, cursor), model.find(11796));
    EXPECT_EQ(cursor, -1);
}

TEST_F(Model, NetworkChoicesStartWithAutomatic) {
    EXPECT_EQ(model.networkChoices().size(), 1u);
    model.buildNetworkChoices({});
    ASSERT_EQ(model.networkChoices().size(), 1u);
    EXPECT_EQ(model.networkChoices()[0].value, -1);
    EXPECT_EQ(model.networkChoices()[0].key, "Automatic");
    EXPECT_EQ(model.networkChoices()[0].label, "Automatic");

    const std::vector<std::string> adapters{"lo", "eth0", "wlan0"};
    model.buildNetworkChoices(adapters);
    const auto choices = model.networkChoices();
    ASSERT_EQ(choices.size(), 4u);
    // The automatic entry moves the adapters up by one place but not their values: "eth0" is
    // choice 2 with value 1.
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        EXPECT_EQ(choices[i + 1].value, static_cast<int>(i));
        EXPECT_EQ(choices[i + 1].key, adapters[i]);
        EXPECT_EQ(choices[i + 1].label, adapters[i]);
    }
}

TEST_F(Model, OutputDeviceChoicesAreSortedOrAPlaceholder) {
    model.buildOutputDeviceChoices({});
    ASSERT_EQ(model.outputDeviceChoices().size(), 1u);
    EXPECT_EQ(model.outputDeviceChoices()[0].value, -1);
    EXPECT_EQ(model.outputDeviceChoices()[0].label, "No sound cards found");
    EXPECT_EQ(model.outputDeviceChoices()[0].key, "No sound cards found");

    const std::vector<ParameterModel::DeviceEntry> devices{{4, "USB card (ALSA)", "USB card (ALSA)"},
                                                           {2, "HDA Intel (ALSA)", "HDA Intel (ALSA)"}};
    // The callback reorders whole options in place, so each value moves along with its label: card
    // 2 comes first because "HDA" sorts before "USB".
    model.buildOutputDeviceChoices(devices, [](std::span<EnumOption> options) {
        std::sort(options.begin(), options.end(), [](const EnumOption& a, const EnumOption& b) { return a.label < b.label; });
    });
    const auto choices = model.outputDeviceChoices();
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].value, 2);
    EXPECT_EQ(choices[1].key, "USB card (ALSA)");

    // An enumeration shows the model's list, which then may not change.
    addNew<PEnum>(9048, "Device ID|%s", model.outputDeviceChoices(), true, 1, 0);
    EXPECT_THROW(model.buildOutputDeviceChoices({}), std::logic_error);
    // The network list is closed too, although the enumeration shows only the device list.
    EXPECT_THROW(model.buildNetworkChoices({}), std::logic_error);
    model.finishBuild();
    EXPECT_THROW(addNew<PHr>(1, "Late", 1), std::logic_error);
}

TEST_F(Model, AttachesItsOwnerWhenBuiltAndDetachesItWhenGone) {
    // A second model on the heap, so that the test can end its life early. The fixture's own model
    // is never finished and so does not attach to the owner here.
    auto model2 = std::make_unique<ParameterModel>(owner);
    auto& flag = model2->add(std::make_unique<PBool>(model2->header(524, makeNameList("Enable|%s")), true, 1));
    EXPECT_FALSE(owner.modelReady());
    model2->finishBuild();
    EXPECT_TRUE(owner.modelReady());
    EXPECT_EQ(owner.model(), model2.get());
    flag.setValue(false);
    EXPECT_TRUE(owner.takeSettingsChanged());
    model2.reset();
    // The owner must forget the model when it goes, or it would keep a pointer to a destroyed
    // object.
    EXPECT_FALSE(owner.modelReady());
    EXPECT_EQ(owner.model(), nullptr);
}

TEST_F(Model, TheSettingsLockIsBoundedAndLoadsWaitForARunningRefresh) {
    auto held = model.lockSettings();
    ASSERT_TRUE(held.owns_lock());
    std::thread other([&] {
        auto second = model.lockSettings(std::chrono::milliseconds(20));
        EXPECT_FALSE(second.owns_lock());
    });
    other.join();
    EXPECT_TRUE(log.sink->waitFor("The settings are busy; gave up waiting after 20 ms", 1, paramtest::kLogWait));
    // Released first, so that only the refresh can hold the loader back.
    held.unlock();

    ASSERT_TRUE(model.beginRefresh());
    std::atomic<bool> loaded{false};
    std::thread loader([&] {
        model.beginLoading();
        loaded.store(true);
    });
    // The load says when it has waited a while: well past the moment it would have gone on.
    EXPECT_TRUE(log.sink->waitFor("Settings load is still waiting for the live refresh to end", 1, paramtest::kLogWait));
    EXPECT_FALSE(loaded.load()) << "a load never applies the file while a refresh runs";
    model.endRefresh();
    loader.join();
    EXPECT_TRUE(loaded.load());
    EXPECT_FALSE(model.beginRefresh()) << "no refresh while the load runs";
    // The refused begin gets its end as well, and a refresh can still start once the load is over.
    model.endRefresh();
    model.endLoading();
    EXPECT_TRUE(model.beginRefresh());
    model.endRefresh();
}

}  // namespace
