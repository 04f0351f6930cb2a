/*
 * Builds the complete parameter tree through the fixture and compares it with tables of what it
 * must hold. The order, types, labels and groups come from a data file; sections, presentation,
 * defaults and group ranges come from tables in the tests. Entries are reached by position through
 * the model or by id through the fixture. Where a start value matters, the fixture is created
 * unbuilt, its sources are filled in, and build then reads them. Adding, moving or removing an
 * entry shifts positions, so the data file and the tables have to change with it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "params/message_list.h"
#include "params/param_display.h"
#include "params/tree_test_support.h"

namespace {

using treetest::TreeFixture;

// The class names of the tree table and the type codes their objects carry.
const std::map<std::string, std::int32_t> kTypeCodes = {
    {"PSubLevel", 15}, {"PHr", 41},     {"PBr", 42},   {"PBool", 2},   {"PDec", 10},    {"PInt", 8},
    {"PString", 17},   {"PEnum", 11},   {"PFloat", 3}, {"PFloatDb", 4}, {"PTilt", 7},   {"PWave", 22},
    {"PMpx", 24},      {"PButton", 31}, {"PQdrxReceiver", 52},          {"PKorvanKoekError", 51},
};

// One line of the data file, its six columns in the order they stand there. Line breaks share the
// id -1.
struct OrderRow {
    int position;
    std::int32_t id;
    std::string className;
    std::string shortCode;
    std::string label;
    std::string group;
};

// Reads the tab-separated table, passing over blank lines and lines that start with '#'. A file
// that cannot be opened gives no rows, which the row count in the test then catches.
std::vector<OrderRow> readOrderTable() {
    std::ifstream in(QX_TEST_DATA_DIR "/tree_order.tsv");
    std::vector<OrderRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream split(line);
        std::string cell;
        while (std::getline(split, cell, '\t')) cells.push_back(cell);
        // Splitting yields no cell after a final tab, so an entry with an empty last column comes
        // out short; the resize adds the empty cells that the indexing below needs.
        cells.resize(6);
        rows.push_back({std::stoi(cells[0]), std::stoi(cells[1]), cells[2], cells[3],
                        cells[4] == "(none)" ? "" : cells[4], cells[5]});
    }
    return rows;
}

TEST(ParameterTree, HoldsEveryEntryInWebInterfaceOrder) {
    TreeFixture f;
    const std::vector<OrderRow> rows = readOrderTable();
    ASSERT_EQ(rows.size(), 99u);
    // Both counts must agree before the loop, which uses one index for the rows and for the model.
    ASSERT_EQ(f.model->size(), rows.size());
    EXPECT_EQ(f.model->parameterCount(), 99);

    // The innermost group above each entry, from the depths of the group headers.
    std::vector<std::pair<std::int32_t, std::string>> groups;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const OrderRow& row = rows[i];
        Param& param = f.model->at(i);
        SCOPED_TRACE("entry " + std::to_string(row.position) + ", id " + std::to_string(row.id));
        EXPECT_EQ(param.id(), row.id);
        EXPECT_EQ(param.typeCode(), kTypeCodes.at(row.className));
        EXPECT_STREQ(param.shortCode(), row.shortCode.c_str());
        EXPECT_EQ(std::string(param.label()), row.label);
        // Entries with id -1 are not in the index, so only their place in the list can be checked.
        if (row.id >= 0) {
            EXPECT_EQ(f.model->find(row.id), &param);
        }
        // A group header belongs to the group around it, not to itself.
        const bool header = param.typeCode() == 15;
        // The cast holds because type code 15 belongs to PSubLevel alone in the table of codes.
        const std::int32_t depth = header ? static_cast<PSubLevel&>(param).depth() : 0;
        // The stack holds the open groups from the outside in. A header closes those at its own
        // depth or deeper: with depths 0, 1 and 2 open, a header of depth 1 removes 2 and 1, which
        // leaves the group at depth 0 as the one around it.
        if (header) {
            while (!groups.empty() && groups.back().first >= depth) groups.pop_back();
        }
        EXPECT_EQ(groups.empty() ? "" : groups.back().second, row.group);
        // Pushed only after the comparison, so that the header counts for the entries after it and
        // not for itself.
        if (header) groups.emplace_back(depth, std::string(param.label()));
    }
}

TEST(ParameterTree, IdsAreUniqueAndIndexable) {
    std::set<std::int32_t> seen;
    int lineBreaks = 0;
    // Goes through the table the tree is built from, not a built model: there a second entry with
    // the same id would silently take the first one's place in the index.
    for (const TreeEntry& entry : parameterTree()) {
        if (entry.id == -1) {
            ++lineBreaks;
            continue;
        }
        EXPECT_LT(entry.id, ParameterModel::kIdLimit);
        EXPECT_TRUE(seen.insert(entry.id).second) << entry.id;
    }
    EXPECT_EQ(lineBreaks, 3);
    // The set is sorted, so its last element is the highest id in use.
    EXPECT_EQ(*seen.rbegin(), 13262);
}

// Each range starts one past its header and stops before its end. Neighbouring groups therefore
// meet: 10184 covers 5 to 9, the header of 10191 stands at 9, and its own range starts at 10. The
// groups that end at 99 run to the end of the tree.
TEST(ParameterTree, GroupsCoverTheirEntries) {
    TreeFixture f;
    struct Case {
        std::int32_t root;
        std::int32_t first;
        std::int32_t end;
    } cases[] = {{10387, 0, 99}, {10178, 4, 99}, {10184, 5, 9},  {10191, 10, 29},
                 {11495, 30, 36}, {11030, 37, 99}, {11796, 62, 84}, {11792, 85, 99}};
    for (const Case& c : cases) {
        std::int32_t first = -1;
        std::int32_t end = -1;
        ASSERT_TRUE(f.model->subtreeRange(c.root, first, end)) << c.root;
        EXPECT_EQ(first, c.first) << c.root;
        EXPECT_EQ(end, c.end) << c.root;
    }
    EXPECT_EQ(f.model->find(11086), &f.model->at(98));
}

TEST(ParameterTree, EntriesCarryTheSectionCurrentWhenBuilt) {
    TreeFixture f;
    // Section and key together name a setting in the settings file. "Device ID" occurs twice, for
    // 9048 and 6673, and only the section tells the two apart.
    const struct {
        std::int32_t id;
        const char* section;
        const char* key;
    } cases[] = {
        {11078, "Web interface", "Software version"},
        {524, "Web interface", "Enable web interface"},
        {9048, "FM output sound card", "Device ID"},
        {10176, "FM output sound card", ""},
        {6673, "Demodulated output sound card", "Device ID"},
        {4646, "Korvan Quendrix Decoder", "Korvan Quendrix Enabled"},
        {6759, "Korvan Quendrix Decoder", "Korvan Quendrix GPS NMEA device"},
        {11284, "Korvan Quendrix Decoder", "Password (unsaved)"},
        {11286, "Korvan Quendrix Decoder", "Hash key (unsaved)"},
        {6677, "Korvan Quendrix Decoder", "Write file on stream ok"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(f.param(c.id).sectionText(), c.section) << c.id;
        EXPECT_STREQ(f.param(c.id).keyText(), c.key) << c.id;
    }
}

TEST(ParameterTree, PresentationFollowsTheGroupTables) {
    TreeFixture f;
    // The sets and the map list the exceptions; an entry named in none of them is visible, 100
    // wide, 50 high and takes modes. The loop visits the whole tree, so an entry missing from a
    // table fails just as a wrongly listed one does.
    const std::set<std::int32_t> hidden = {11078, 13185, 11771, 13034, 13030, 13031, 13024, 13025, 13026,
                                           13027, 13028, 13029, 13032, 13033, 5350,  11714, 11715};
    const std::set<std::int32_t> halfWidth = {10174, 10175, 5256, 5257, 11771, 13034, 13030,
                                              13031, 13024, 13025, 13026, 13027, 13028, 13029};
    const std::set<std::int32_t> noModes = {525,   4121,  462,   5257,  4647, 13185, 6759,
                                            6760,  5350,  11284, 11286, 11714, 11715};
    const std::map<std::int32_t, std::int32_t> heights = {
        {10252, 100}, {10251, 100}, {10172, 100}, {10173, 100}, {11159, 400}};
    for (std::size_t i = 0; i < f.model->size(); ++i) {
        Param& p = f.model->at(i);
        SCOPED_TRACE(p.id());
        EXPECT_EQ(p.isVisible(), hidden.count(p.id()) == 0);
        EXPECT_EQ(p.widgetWidth(), halfWidth.count(p.id()) != 0 ? 50 : 100);
        EXPECT_EQ(p.widgetHeight(), heights.count(p.id()) != 0 ? heights.at(p.id()) : 50);
        // Group headers, rules, line breaks and the message list are left out of the check on
        // modes.
        if (p.typeCode() != 51 && p.typeCode() != 15 && p.typeCode() != 41 && p.typeCode() != 42) {
            EXPECT_EQ(p.takesModes(), noModes.count(p.id()) == 0);
        }
    }
    // Every parameter starts enabled, and the build tells the owner of no change.
    for (std::size_t i = 0; i < f.model->size(); ++i) EXPECT_TRUE(f.model->at(i).isEnabled());
    EXPECT_FALSE(f.owner.settingsChanged());
}

TEST(ParameterTree, NumbersShowTheirThresholdTextsAndScales) {
    TreeFixture f;
    auto label = [&](std::int32_t id) { return std::string(f.param(id).labelText(0, 0)); };
    EXPECT_EQ(label(6675), "Backup rewind to start after|always");
    // 24 is the threshold itself and already shows the text; 23.99, just below it, shows the
    // number.
    f.as<PFloat>(6675).setValue(24.0f);
    EXPECT_EQ(label(6675), "Backup rewind to start after|never");
    f.as<PFloat>(6675).setValue(23.99f);
    EXPECT_EQ(label(6675), "Backup rewind to start after|23.99 hours");

    // The thresholds are shares of the 180-second window, shown in seconds.
    EXPECT_FLOAT_EQ(f.as<PFloat>(7968).displayScale2(), 180.0f);
    EXPECT_FLOAT_EQ(f.as<PFloat>(7969).displayScale2(), 180.0f);
    EXPECT_FLOAT_EQ(f.as<PFloat>(13185).displayScale2(), 180.0f);
    // The value is 0.25 of the window: 0.25 times 180 gives the 45.0 seconds shown.
    EXPECT_EQ(label(7968), "Force backup player on above|45.0 seconds silence");
    f.as<PFloat>(7968).setValue(0.0f);
    EXPECT_EQ(label(7968), "Force backup player on above|off");

    // The value is in seconds and the label in microseconds: 0.0000125 times 1,000,000 is 12.5.
    // The two bytes before the "s" are the micro sign in UTF-8.
    f.as<PFloat>(6885).setValue(0.0000125f);
    EXPECT_EQ(label(6885), "GPS precise delay|12.5 \xC2\xB5s");
    EXPECT_EQ(label(4648), "Delay|1.000 sec");
}

TEST(ParameterTree, FreshStartHoldsTheDefaults) {
    TreeFixture f;
    // Switches give "0" or "1" and choices their text. The odd 0.200000003 is 0.2 as a float
    // written with nine significant digits, enough to get the same float back.
    const struct {
        std::int32_t id;
        const char* valueText;
    } cases[] = {
        {524, "1"},    {525, "8080"},         {4121, "/0"},        {10174, "0"},      {10175, "Sine"},
        {10176, "400"}, {4646, "1"},          {4647, "8854"},      {5889, ""},        {7395, "Automatic"},
        {4648, "1"},   {8097, "0"},           {4650, "60"},        {7967, "180"},     {7970, "5"},
        {7968, "0.25"}, {7969, "0.200000003"}, {8099, "2.5"},      {6679, "0"},       {6759, "Other input"},
        {6760, ""},    {6885, "0"},           {7731, "0"},         {5349, "0"},       {5350, ""},
        {6676, "0"},   {6677, "0"},           {6672, "50"},        {9048, "Speakers (ALSA)"},
        {11078, "4.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.valueText(c.id), c.valueText) << c.id;
    // Every GPS read-out starts off and empty.
    for (std::int32_t id : {11771, 13030, 13024, 13026, 13028}) EXPECT_FALSE(f.as<PBool>(id).value()) << id;
    for (std::int32_t id : {13034, 13031, 13025, 13027, 13029, 13032, 13033}) EXPECT_STREQ(f.as<PString>(id).text(), "");
}

TEST(ParameterTree, ReadOutsStartFromTheRunningDecoder) {
    // Left unbuilt, so that the loss and the stream states are in place before the build reads
    // them.
    TreeFixture f(false);
    f.measuredLoss = 0.125f;
    f.history.setStreamState(kStreamMissing);
    f.history.setPlayingNow(kStreamPresent);
    f.build();
    EXPECT_FLOAT_EQ(f.as<PFloat>(13185).value(), 0.125f);
    EXPECT_EQ(f.as<PInt>(11714).value(), 2);
    EXPECT_EQ(f.as<PInt>(11715).value(), 1);
    // The same object, not a copy: the display follows the history as it changes.
    EXPECT_EQ(f.as<PQdrxReceiver>(11159).receiverStatus(), &f.history);
    EXPECT_EQ(f.model->messageList(), &f.param(11086));
}

TEST(ParameterTree, DisplaysAndChoicesAreWired) {
    TreeFixture f;
    auto& main = f.as<PWave>(10172);
    EXPECT_EQ(main.columnOffset(), 1);
    EXPECT_EQ(f.as<PWave>(10173).master(), &main);
    EXPECT_EQ(f.as<PWave>(10252).master(), nullptr);
    auto& spectrum = f.as<PMpx>(10251);
    EXPECT_EQ(spectrum.spectrumTop(), 62000);
    EXPECT_FLOAT_EQ(spectrum.timeBase(), -8192.0f);
    EXPECT_FLOAT_EQ(main.timeBase(), 0.025f);

    EXPECT_EQ(f.as<PEnum>(6672).optionCount(), 3);
    EXPECT_EQ(f.as<PEnum>(6759).optionCount(), 16);
    EXPECT_EQ(f.as<PEnum>(10175).optionCount(), 12);
    EXPECT_EQ(f.as<PEnum>(7395).optionCount(), 5);  // "Automatic" and four adapters
    // The adapter and sound card lists come from the machine and allow a text that is not among
    // their choices; the list of 6759 does not.
    EXPECT_TRUE(f.as<PEnum>(7395).allowCustom());
    EXPECT_TRUE(f.as<PEnum>(9048).allowCustom());
    EXPECT_FALSE(f.as<PEnum>(6759).allowCustom());
    EXPECT_EQ(f.as<PButton>(11287).caption(), "Activate hash");
}

TEST(ParameterTree, WithoutSoundCardsTheDeviceShowsItsPlaceholder) {
    TreeFixture f(true, {});
    EXPECT_EQ(f.as<PEnum>(9048).optionCount(), 1);
    EXPECT_EQ(f.valueText(9048), "No sound cards found");
    // The placeholder is only shown; nothing counts as selected.
    EXPECT_EQ(f.as<PEnum>(9048).selectedValue(), PEnum::kNoSelection);
}

}  // namespace
