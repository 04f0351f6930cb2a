#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "params/param_enum.h"
#include "params/support/param_fixture.h"

namespace {

using paramtest::clearMarks;
using paramtest::ParamFixture;

EnumOption option(std::int32_t value, const char* key) {
    EnumOption o;
    o.value = value;
    o.key = key;
    o.label = std::string(key) + " label";
    return o;
}

struct Deemphasis : ::testing::Test, ParamFixture {
    PEnum param{header(6672, "De-emphasis time|%s"), deemphasisOptions(), false, 1, 1};
};

TEST(EnumTables, HoldTheirValuesKeysAndLabelsInOrder) {
    const auto deemphasis = deemphasisOptions();
    ASSERT_EQ(deemphasis.size(), 3u);
    EXPECT_EQ(deemphasis[1].key, "50");
    EXPECT_EQ(deemphasis[2].label, "75 \xC2\xB5s");

    // The serial devices of this machine follow the fixed entries.
    const auto nmea = nmeaPortOptions();
    ASSERT_GE(nmea.size(), 16u);
    EXPECT_EQ(nmea[0].value, -1);
    EXPECT_EQ(nmea[0].key, "Other input");
    EXPECT_EQ(nmea[0].label, "Custom input");
    EXPECT_EQ(nmea[15].value, 15);
    EXPECT_EQ(nmea[15].key, "COM15");

    const auto tests = testSignalOptions();
    ASSERT_EQ(tests.size(), 12u);
    const std::vector<int> values{0, 1, 3, 11, 12, 4, 5, 6, 7, 8, 9, 10};
    for (std::size_t i = 0; i < tests.size(); ++i) EXPECT_EQ(tests[i].value, values[i]) << i;
    EXPECT_EQ(tests[4].key, "Sweep 10 - 80 000 Hz");
    EXPECT_EQ(tests[4].label, "Sweep 10 - 80 000 Hz (extreme)");
    EXPECT_EQ(tests[11].label, "Sawtooth flat bottom (for AM)");
}

TEST_F(Deemphasis, TextsMatchKeysExactlyAfterTheBlanksAroundThemAreDropped) {
    const struct {
        const char* text;
        bool matches;
        std::int32_t value;
    } cases[] = {
        {"50", true, 1},   {"50  ", true, 1},  {"None", true, 0}, {"75", true, 2},  {" 50", true, 1},
        {"  75 ", true, 2}, {"5 0", false, 0}, {"50 \xC2\xB5s", false, 0}, {"none", false, 0}, {"5", false, 0},
        {"", false, 0},     {"   ", false, 0},
    };
    for (const auto& c : cases) {
        param.setValue(0);
        param.setValueText(0, c.text);
        EXPECT_EQ(param.customSelected(), !c.matches) << '"' << c.text << '"';
        EXPECT_EQ(param.selectedValue(), c.matches ? c.value : PEnum::kNoSelection) << '"' << c.text << '"';
    }
}

TEST_F(Deemphasis, ATextWithAControlCharacterIsRefusedAndTheChoiceKept) {
    for (const char* text : {"50\t", "card\r\n[Misc]", "75\x7F", "\x01"}) {
        param.setValue(2);
        param.setValueText(0, text);
        EXPECT_FALSE(param.customSelected()) << text;
        EXPECT_EQ(param.selectedValue(), 2) << text;
    }
}

TEST_F(Deemphasis, AnUnknownTextIsKeptAndShownAsNotDetected) {
    param.setValueText(0, " 60 ");
    EXPECT_STREQ(param.valueText(0), "60") << "kept without the blanks around it, as the file keeps it";
    EXPECT_STREQ(param.labelText(0, 0), "De-emphasis time|60 (not detected)");
    EXPECT_EQ(param.selectedValue(), PEnum::kNoSelection);
    EXPECT_EQ(param.clampedIndex(), 3);
    EXPECT_STREQ(param.displayText(), "---");

    clearMarks(param);
    param.setValueText(0, "60");
    EXPECT_TRUE(param.takeClientChanged(0)) << "an unmatched text marks every time";

    param.setValueText(0, "50");
    EXPECT_FALSE(param.customSelected());
    EXPECT_STREQ(param.labelText(0, 0), "De-emphasis time|50 \xC2\xB5s");
    clearMarks(param);
    param.setValueText(0, "50");
    EXPECT_FALSE(param.takeClientChanged(0)) << "a known key marks once";
    EXPECT_EQ(param.state(), kStateFromText);
}

TEST_F(Deemphasis, LongUnknownTextsAreCutPerUse) {
    const std::string text(130, 'x');
    param.setValueText(0, text.c_str());
    EXPECT_EQ(std::string(param.customText()), std::string(128, 'x'));
    EXPECT_EQ(std::string(param.notDetectedText()), std::string(113, 'x') + " (not detected)");
    EXPECT_EQ(std::string(param.valueText(0)), std::string(127, 'x'));
}

TEST_F(Deemphasis, LeavingTheNotDetectedEntryIsMarkedEvenOnTheSameOption) {
    // The not-detected state came from a value, over the option already selected.
    PEnum device(header(9048, "Device ID|%s"), deemphasisOptions(), true, 1, 1);
    device.setValue(77);
    ASSERT_TRUE(device.customSelected());
    clearMarks(device);
    device.setValueText(0, "50");
    EXPECT_FALSE(device.customSelected());
    EXPECT_TRUE(device.takeClientChanged(0)) << "browsers must drop the (not detected) label";
}

TEST(PEnum, SetValueSelectsTheLastOptionWithTheValue) {
    ParamFixture f;
    const std::vector<EnumOption> options{option(0, "a"), option(5, "b"), option(2, "c"), option(5, "d")};
    PEnum param(f.header(1, "Choice|%s"), options, false, 1, 0);
    clearMarks(param);
    EXPECT_TRUE(param.setValue(5));
    EXPECT_EQ(param.selected(), 3);
    EXPECT_FALSE(param.setValue(5));
    EXPECT_TRUE(param.setValue(2));
    EXPECT_EQ(param.selected(), 2);
    EXPECT_STREQ(param.valueText(0), "c");
    EXPECT_STREQ(param.labelText(0, 0), "Choice|c label");
}

TEST(PEnum, AnUnknownValueFallsBackToTheDefaultPosition) {
    ParamFixture f;
    const std::vector<EnumOption> options{option(0, "a"), option(1, "b"), option(2, "c")};
    PEnum param(f.header(1, "Choice|%s"), options, false, 1, 0);
    param.setValue(2);
    EXPECT_TRUE(param.setValue(7));
    EXPECT_EQ(param.selected(), 0);
    EXPECT_EQ(param.selectedValue(), 0);

    // The default is taken as a position; reading keeps it inside the list.
    PEnum farDefault(f.header(2, "Choice|%s"), options, false, 1, 9);
    EXPECT_EQ(farDefault.selected(), 9);
    EXPECT_EQ(farDefault.clampedIndex(), 2);
    EXPECT_EQ(farDefault.selectedValue(), 2);
}

TEST(PEnum, CustomValuesAndTheNoSelectionValue) {
    ParamFixture f;
    const std::vector<EnumOption> cards{option(3, "Card A (ALSA)"), option(7, "Card B (ALSA)")};
    PEnum device(f.header(9048, "Device ID|%s"), cards, true, 1, 3);
    clearMarks(device);
    EXPECT_TRUE(device.setValue(0));
    EXPECT_TRUE(device.customSelected());
    EXPECT_EQ(device.selectedValue(), PEnum::kNoSelection);
    EXPECT_FALSE(device.setValue(0)) << "reported once";
    // The saved text still names the option under the not-detected state.
    EXPECT_STREQ(device.valueText(0), "Card A (ALSA)");
    EXPECT_STREQ(device.labelText(0, 0), "Device ID|");

    device.setValueText(0, "Card C (JACK)");
    EXPECT_EQ(device.selected(), 3);
    EXPECT_TRUE(device.setValue(PEnum::kNoSelection)) << "moves from count + 1 to count";
    EXPECT_EQ(device.selected(), 2);
    EXPECT_FALSE(device.setValue(PEnum::kNoSelection));
    EXPECT_EQ(device.clampedIndex(), 2);
    EXPECT_STREQ(device.valueText(0), "Card C (JACK)");
    EXPECT_TRUE(device.setValue(7));
    EXPECT_FALSE(device.customSelected());
}

TEST(PEnum, ClampedIndexAndAnEmptyList) {
    ParamFixture f;
    const std::vector<EnumOption> three{option(0, "a"), option(1, "b"), option(2, "c")};
    PEnum param(f.header(1, "Choice|%s"), three, false, 1, 9);
    EXPECT_EQ(param.clampedIndex(), 2);
    param.setValueText(0, "zzz");
    EXPECT_EQ(param.clampedIndex(), 3);

    PEnum empty(f.header(2, "Choice|%s"), std::span<const EnumOption>{}, false, 1, 0);
    EXPECT_EQ(empty.clampedIndex(), 0);
    EXPECT_EQ(empty.selectedValue(), PEnum::kNoSelection);
    EXPECT_FALSE(empty.isSaved());
    EXPECT_STREQ(empty.valueText(0), "");
    EXPECT_STREQ(empty.labelText(0, 0), "Choice|");
    clearMarks(empty);
    EXPECT_FALSE(empty.setValue(4));
    EXPECT_FALSE(empty.valueChangedFor(0));
}

TEST(PEnum, FloatFormAndStoredValue) {
    ParamFixture f;
    PEnum signal(f.header(10175, "|%s"), testSignalOptions(), false, 64, 0);
    signal.setValue(11);
    EXPECT_EQ(signal.selected(), 3);
    EXPECT_FLOAT_EQ(signal.valueAsFloat(0), 11.0f / 64.0f);
    EXPECT_TRUE(signal.setValueFromFloat(0, 12.0f / 64.0f));
    EXPECT_EQ(signal.selectedValue(), 12);
    EXPECT_FALSE(signal.equalsStored());
    signal.setStoredValue(12);
    EXPECT_TRUE(signal.hasStoredValue());
    EXPECT_TRUE(signal.equalsStored());
    EXPECT_STREQ(signal.displayText(), "Sweep 10 - 80 000 Hz (extreme)");
}

struct NmeaDeviceList : ::testing::Test, ParamFixture {};

TEST_F(NmeaDeviceList, ShowsTheDevicesItOpensAndKeepsTheStoredNumbers) {
    const std::vector<std::string> found{"/dev/ttyUSB0", "/dev/serial/by-id/usb-GPS-if00"};
    const std::vector<EnumOption> options = nmeaPortOptionsFor(found);
    ASSERT_EQ(options.size(), 18u);
    const struct {
        std::size_t index;
        std::int32_t value;
        const char* key;
        const char* label;
    } rows[] = {{0, -1, "Other input", "Custom input"},
                {1, 1, "COM1", "/dev/ttyS0"},
                {15, 15, "COM15", "/dev/ttyS14"},
                {16, 16, "/dev/ttyUSB0", "/dev/ttyUSB0"},
                {17, 17, "/dev/serial/by-id/usb-GPS-if00", "/dev/serial/by-id/usb-GPS-if00"}};
    for (const auto& row : rows) {
        EXPECT_EQ(options[row.index].value, row.value) << row.index;
        EXPECT_EQ(options[row.index].key, row.key) << row.index;
        EXPECT_EQ(options[row.index].label, row.label) << row.index;
    }

    // A settings file's text selects by key: the stored numbers as ever, a found device by its path, and a
    // device that is gone stays as it was written and opens nothing.
    PEnum nmea{header(6759, "GPS NMEA device|%s"), options, false, 256, -1};
    nmea.setValueText(0, "COM3");
    EXPECT_EQ(nmea.selectedValue(), 3);
    EXPECT_STREQ(nmea.displayText(), "/dev/ttyS2");
    nmea.setValueText(0, "/dev/serial/by-id/usb-GPS-if00");
    EXPECT_EQ(nmea.selectedValue(), 17);
    nmea.setValueText(0, "/dev/ttyUSB7");
    EXPECT_EQ(nmea.selectedValue(), PEnum::kNoSelection);
    EXPECT_STREQ(nmea.valueText(0), "/dev/ttyUSB7");
}

}  // namespace
