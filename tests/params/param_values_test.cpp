/*
 * Checks PBool, PInt, PDec, PString and PButton: which inputs they accept, what they show, and
 * when they mark a change. A value can come from code, settings text, typed text, a slider
 * position, the float form or a mode request. Besides the value in use, the first four hold an
 * entered value, which settings text updates and setValue or setText leaves behind. Marks are
 * therefore cleared after the setup and before the call under test. Refusals are checked twice, by
 * the value that stays and by the line in the fixture's log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "params/param_values.h"
#include "params/support/param_fixture.h"

namespace {

using paramtest::anyLineHas;
using paramtest::clearMarks;
using paramtest::ParamFixture;

// ---------------------------------------------------------------- PBool

TEST(PBool, TakesOnlyTheTextsZeroAndOneAndKeepsItsValueOtherwise) {
    ParamFixture f;
    const struct {
        const char* text;
        bool initial;
        bool expected;
        bool refused;
    } cases[] = {{"1", false, true, false},  {" 0 ", true, false, false}, {"1.0", false, true, false},
                 {"2", false, false, true},  {"-1", true, true, true},    {"YES", true, true, true},
                 {"abc", false, false, true}, {"1x", false, false, true}};
    for (const auto& c : cases) {
        // A new parameter for each row keeps the log checks independent: a parameter reports one
        // refusal and then stays quiet until it takes a value, so a shared one would hide 'YES'
        // behind the earlier '-1'.
        PBool flag(f.header(461, "Correction enabled|%s"), c.initial, PBool::kCheckBox);
        flag.setValueText(0, c.text);
        EXPECT_EQ(flag.value(), c.expected) << c.text;
        EXPECT_EQ(flag.enteredValue(), c.expected) << c.text;
        // A refused text leaves the state at 0, so the state tells whether the settings text was
        // really taken.
        EXPECT_EQ(flag.state(), c.refused ? 0 : kStateFromText) << c.text;
    }
    const auto lines = f.log.settledTexts();
    EXPECT_TRUE(anyLineHas(lines, "Setting Correction enabled (461): 'YES' is neither 0 nor 1, keeping 1"));
    EXPECT_TRUE(anyLineHas(lines, "Setting Correction enabled (461): '2' is neither 0 nor 1, keeping 0"));
    PBool flag(f.header(461, "Correction enabled|%s"), true, PBool::kCheckBox);
    clearMarks(flag);
    // Empty text counts as no setting at all: the value stays and nothing is marked.
    flag.setValueText(0, "");
    EXPECT_TRUE(flag.value());
    EXPECT_FALSE(flag.valueChangedFor(0));
}

TEST(PBool, TextEqualToTheValueStillMarksWhenTheEnteredValueDiffers) {
    ParamFixture f;
    PBool flag(f.header(8097, "Backup file player|%s"), true, PBool::kCheckBox);
    // Sets the value in use alone; the entered value is still true from construction.
    flag.setValue(false);
    clearMarks(flag);
    flag.setValueText(0, "0");
    EXPECT_FALSE(flag.enteredValue());
    // The text matches the value in use but not the entered one, so the entered value moves and
    // the column is marked. The second "0" finds both equal and marks nothing.
    EXPECT_TRUE(flag.takeClientChanged(12));
    flag.setValueText(0, "0");
    EXPECT_FALSE(flag.takeClientChanged(12));
}

TEST(PBool, LabelsSayYesOrNoThroughEachDisplayName) {
    ParamFixture f;
    PBool tone(f.header(10174, "Generate test tone|%s", "Test tone|%s", "Test tn|%s"), true, PBool::kSwitch);
    // The second argument picks the display name, counted from 0. Three names were given, so index
    // 3 has none and yields null.
    EXPECT_STREQ(tone.labelText(0, 2), "Test tn|YES");
    EXPECT_EQ(tone.labelText(0, 3), nullptr);
    tone.setValue(false);
    EXPECT_STREQ(tone.labelText(0, 0), "Generate test tone|NO");
    EXPECT_STREQ(tone.displayText(), "NO");
    EXPECT_EQ(tone.switchType(), PBool::kSwitch);
    EXPECT_FALSE(tone.showInverted());
}

TEST(PBool, ModeRequestsMoveTheValueToTheDefaultOrTheStoredValue) {
    ParamFixture f;
    PBool flag(f.header(6671, "Demodulate output|%s"), false, PBool::kCheckBox);
    flag.setValue(true);
    clearMarks(flag);
    // Mode 4 goes to the stored value, but without a stored value that differs from the default it
    // changes just the state.
    flag.applyMode(4);
    EXPECT_TRUE(flag.value()) << "stored equals default: nothing but the state";
    EXPECT_EQ(flag.state(), 4);
    EXPECT_FALSE(flag.valueChangedFor(0));

    // The default is false, so storing true makes a stored value that differs from it. From here
    // on mode 4 has something to restore, and it sets both the entered value and the value in use.
    flag.setStoredValue(true);
    EXPECT_TRUE(flag.hasStoredValue());
    flag.setValue(false);
    flag.applyMode(4);
    EXPECT_TRUE(flag.enteredValue());
    EXPECT_TRUE(flag.value());

    // Mode 1 differs from mode 4 in that it moves the value in use alone, so the two values part
    // again.
    flag.applyMode(1);
    EXPECT_FALSE(flag.value()) << "mode 1 takes the default";
    EXPECT_TRUE(flag.enteredValue()) << "and leaves the entered value";

    flag.setTakesModes(false);
    flag.applyMode(4);
    EXPECT_FALSE(flag.value());
    // With modes switched off, even the state stays at what mode 1 left.
    EXPECT_EQ(flag.state(), 1);
}

// ---------------------------------------------------------------- PInt and PDec

TEST(PInt, SettingsTextIsTakenOnlyAsAWholeNumberInTheRange) {
    ParamFixture f;
    const struct {
        const char* text;
        std::int64_t expected;
    } cases[] = {
        {"8080", 8080},  {" 42 ", 42},      {"65535", 65535}, {"0", 0},        {"8080.0", 8080},
        {"8080.9", 8854}, {"-3", 8854},     {"65536", 8854},  {"286220", 8854}, {"abc", 8854},
        {"1e300", 8854},  {"28622x", 8854}, {"nan", 8854},
    };
    for (const auto& c : cases) {
        PDec port(f.header(525, "Port|%d"), 8854);
        port.setValueText(0, c.text);
        EXPECT_EQ(port.value(), c.expected) << c.text;
        EXPECT_EQ(port.enteredValue(), c.expected) << c.text;
    }
    const auto lines = f.log.settledTexts();
    EXPECT_TRUE(anyLineHas(lines, "Setting Port (525): -3 is outside 0 to 65535, keeping 8854"));
    EXPECT_TRUE(anyLineHas(lines, "Setting Port (525): 286220 is outside 0 to 65535, keeping 8854"));
    EXPECT_TRUE(anyLineHas(lines, "Setting Port (525): '8080.9' is not a whole number, keeping 8854"));
    EXPECT_TRUE(anyLineHas(lines, "Setting Port (525): '28622x' is not a number, keeping 8854"));

    PDec port(f.header(4647, "Port|%d"), 8854);
    port.setValue(1234);
    // Differs from a refusal: nothing is parsed, but the entered value is brought into line with
    // 1234.
    port.setValueText(0, "");
    EXPECT_EQ(port.value(), 1234);
    EXPECT_EQ(port.enteredValue(), 1234) << "an empty text still copies the value";
}

TEST(PInt, SetValueMarksEveryColumnOnlyOnAChange) {
    ParamFixture f;
    // The 2 is the maximum, the 16 divides the value in the float form, and the last number is the
    // initial value.
    PInt status(f.header(11714, "Feedback: Stream status|%d"), 2, 16, 0);
    clearMarks(status);
    EXPECT_FALSE(status.setValue(0));
    EXPECT_FALSE(status.valueChangedFor(5));
    EXPECT_TRUE(status.setValue(2));
    // A change marks each column separately, so one reader taking its mark does not hide the
    // change from another.
    for (int c = 0; c < kChangeColumns; ++c) EXPECT_TRUE(status.valueChangedFor(c));
    // The clamp comes before the comparison. Compared the other way round, 7 would count as a
    // change on each call.
    EXPECT_FALSE(status.setValue(7)) << "clamped to 2, which it already holds";
    EXPECT_EQ(status.value(), 2);
}

TEST(PInt, TypedNumbersOutsideTheRangeAreIgnored) {
    ParamFixture f;
    PInt status(f.header(11714, "Feedback: Stream status|%d"), 2, 16, 0);
    // Typed numbers are refused outside the range, unlike setValue, which would turn this 3 into
    // 2.
    status.setFromText("3");
    EXPECT_EQ(status.value(), 0);
    status.setFromText("1");
    EXPECT_EQ(status.value(), 1);
    // Too large for 32 bits: the number must be refused as it stands and not wrapped into the
    // range first.
    status.setFromText("99999999999999");
    EXPECT_EQ(status.value(), 1);
    status.setFromText("");
    EXPECT_EQ(status.value(), 1);
    EXPECT_EQ(status.setFromText("1.5"), "Not a whole number: a number from 0 to 2 is needed");
    EXPECT_EQ(status.value(), 1);
    EXPECT_TRUE(f.log.sink->waitFor(
        "Setting Feedback: Stream status (11714): '3' refused: Out of range: a number from 0 to 2 is needed", 1,
        paramtest::kLogWait));
}

TEST(PDec, TypedTextIsTakenOnlyWhenWhollyANumberOfTheRange) {
    ParamFixture f;
    const struct {
        const char* text;
        std::int64_t expected;
    } cases[] = {
        {"8854", 8854},      {" 80 ", 80},     {"port 8854", 4242}, {"-5", 4242},
        {"abc", 4242},       {"", 4242},       {"80x80", 4242},     {"123456", 4242},
        {"99999999999999999999", 4242},
    };
    for (const auto& c : cases) {
        // The initial 4242 is not the number in any row, so finding it afterwards means that the
        // text was refused.
        PDec port(f.header(4647, "Port|%d"), 4242);
        const std::string refusal = port.setFromText(c.text);
        EXPECT_EQ(port.value(), c.expected) << c.text;
        // The returned text and the value must agree: an empty refusal goes with a new value, and
        // a reason goes with the old one.
        EXPECT_EQ(refusal.empty(), c.expected != 4242) << c.text << ": " << refusal;
    }
}

TEST(PDec, SliderPositionsLabelsAndNumbers) {
    ParamFixture f;
    PDec port(f.header(525, "Port|%d"), 8854);
    EXPECT_EQ(port.typeCode(), kTypeDec);
    EXPECT_FLOAT_EQ(port.stepCount(), 65535.0f);
    // The result is rounded to the nearest whole number. As floats, 8080 / 65535 x 65535 may land
    // slightly below 8080, and cutting it off would then give 8079.
    port.setFromPosition(8080.0f / 65535.0f);
    EXPECT_EQ(port.value(), 8080);
    port.setFromPosition(1.0f);
    EXPECT_EQ(port.value(), 65535);
    port.setFromPosition(0.0f);
    EXPECT_EQ(port.value(), 0);
    port.setFromPosition(1.5f);
    EXPECT_EQ(port.value(), 65535) << "a position past the end is clamped";
    port.setFromPosition(NAN);
    EXPECT_EQ(port.value(), 65535);
    // The float form keeps its divisor.
    port.setValue(8854);
    // The float form and the slider scale differently: 8854 / 99999 is about 0.0885, while the
    // slider position is 8854 / 65535, about 0.1351. Neither can be used in place of the other.
    EXPECT_FLOAT_EQ(port.valueAsFloat(0), 8854.0f / 99999.0f);

    port.setValue(8854);
    EXPECT_STREQ(port.labelText(3, 0), "Port|8854");
    EXPECT_EQ(port.labelText(3, 1), nullptr);
    EXPECT_STREQ(port.clientValueText(3, 5), "8854") << "the decimal field ignores the name index";
    EXPECT_STREQ(port.valueText(0), "8854");
    EXPECT_NEAR(port.position(), 8854.0f / 65535.0f, 1e-7f);
    EXPECT_FLOAT_EQ(port.defaultPosition(), 8854.0f / 65535.0f);
    int small = 0, medium = 0, large = 0;
    port.keySteps(small, medium, large);
    // PDec has its own key steps. By the PFloat bands, 65535 steps would give {50, 500, 500}.
    EXPECT_EQ((std::array<int, 3>{small, medium, large}), (std::array<int, 3>{1, 1, 10}));
}

TEST(PInt, NumberTextUsesTheDisplayNamesFirstConversion) {
    ParamFixture f;
    PInt playing(f.header(11715, "Feedback: Playing now|%d"), 2, 16, 1);
    EXPECT_STREQ(playing.clientValueText(0, 0), "1");
    // PInt takes its number format from the display name, so an index without a name has no number
    // either. PDec ignores that index.
    EXPECT_EQ(playing.clientValueText(0, 1), nullptr);
    EXPECT_STREQ(playing.labelText(0, 0), "Feedback: Playing now|1");
    EXPECT_FLOAT_EQ(playing.valueAsFloat(0), 1.0f / 16.0f);
    EXPECT_TRUE(playing.setValueFromFloat(0, 0.12f));  // 0.12 x 16 + 0.125 = 2.045 -> 2
    EXPECT_EQ(playing.value(), 2);
    EXPECT_FLOAT_EQ(playing.stepCount(), 2.0f);
}

TEST(PInt, StoredValueMarksOnlyWhenItChanges) {
    ParamFixture f;
    PInt status(f.header(11714, "Feedback: Stream status|%d"), 2, 16, 1);
    clearMarks(status);
    // Storing the number that is already the default does not count as having a stored value and
    // marks nothing.
    status.setStoredValue(1);
    EXPECT_FALSE(status.hasStoredValue());
    EXPECT_FALSE(status.valueChangedFor(0));
    status.setStoredValue(2);
    EXPECT_TRUE(status.hasStoredValue());
    // The value in use is still 1. The mark comes from the stored value alone, since whether the
    // two are equal has changed.
    EXPECT_TRUE(status.valueChangedFor(0));
    EXPECT_FALSE(status.equalsStored());
}

TEST(PInt, AnInitialValueOutsideTheRangeIsClamped) {
    ParamFixture f;
    PInt status(f.header(11714, "Feedback: Stream status|%d"), 2, 16, 9);
    EXPECT_EQ(status.value(), 2);
    // The default is clamped from 9 to 2 as well, so returning to it cannot leave the range.
    EXPECT_EQ(status.defaultValue(), 2);
    EXPECT_TRUE(f.log.sink->waitFor("9 is outside 0 to 2, using 2", 1, paramtest::kLogWait));
}

// ---------------------------------------------------------------- PString

TEST(PString, KeepsAtMostItsMaximumLength) {
    ParamFixture f;
    PString key(f.header(5350, "Active hash|%s"), 8, "");
    clearMarks(key);
    // The result tells whether the text held has changed, not whether it was kept in full: two
    // characters are cut off here.
    EXPECT_TRUE(key.setText("0123456789"));
    EXPECT_STREQ(key.text(), "01234567");
    clearMarks(key);
    EXPECT_FALSE(key.setText("0123456789"));
    // The text is cut to 8 characters before it is compared. Comparing the full input would report
    // a change on each call with a long text.
    EXPECT_FALSE(key.setText("01234567xyz")) << "differs only past the maximum";
    EXPECT_FALSE(key.valueChangedFor(0));
    EXPECT_TRUE(key.setText(""));
    EXPECT_STREQ(key.valueText(0), "") << "empty, not null: still saved";
    EXPECT_TRUE(key.valueChangedFor(0));
}

TEST(PString, SettingsTextMarksOnceMoreWhenTheEnteredTextLagsBehind) {
    ParamFixture f;
    PString file(f.header(4649, "Backup file|%s"), 260, "");
    // The trailing blank belongs to the text and must survive, unlike the blanks around a number.
    // Setting the text from code leaves the entered text empty.
    file.setText("C:\\audio\\news.wav ");
    clearMarks(file);
    file.setValueText(0, "C:\\audio\\news.wav ");
    // The text in use was already the same, so this mark comes from the entered text alone; a
    // repeat marks nothing.
    EXPECT_TRUE(file.takeClientChanged(4)) << "the entered text caught up";
    EXPECT_STREQ(file.enteredText(), "C:\\audio\\news.wav ");
    file.setValueText(0, "C:\\audio\\news.wav ");
    EXPECT_FALSE(file.takeClientChanged(4));
    EXPECT_STREQ(file.labelText(4, 0), "Backup file|C:\\audio\\news.wav ");
    EXPECT_STREQ(file.displayText(), "C:\\audio\\news.wav ");
}

TEST(PString, APatternMustMatchTheWholeText) {
    ParamFixture f;
    PString hex(f.header(11286, "New hash|%s"), 32, "", "[0-9a-fA-F]*");
    EXPECT_TRUE(hex.setText("00ff"));
    EXPECT_FALSE(hex.setText("xyz"));
    // The first four characters fit the pattern, but a partial match is not enough: the whole text
    // is refused and "00ff" stays.
    EXPECT_FALSE(hex.setText("00ffx"));
    EXPECT_STREQ(hex.text(), "00ff");
    // 40 matching characters are accepted and cut to the maximum of 32, so excess length is not a
    // reason for refusal.
    EXPECT_TRUE(hex.setText(std::string(40, 'a').c_str()));
    EXPECT_EQ(std::string(hex.text()), std::string(32, 'a'));

    // An unclosed bracket is no valid expression. The parameter can still be built, but it logs
    // the pattern and refuses the text, so a bad pattern does not let input through unchecked.
    PString broken(f.header(11287, "Broken|%s"), 32, "", "[");
    EXPECT_FALSE(broken.setText("anything"));
    EXPECT_TRUE(f.log.sink->waitFor("the pattern '[' is not valid", 1, paramtest::kLogWait));
}

// ---------------------------------------------------------------- PButton

TEST(PButton, PressesItsActionAndHasNoValue) {
    ParamFixture f;
    int presses = 0;
    ParamHeader h = f.header(11287, "Activate hash|");
    // A short code and a key are supplied on purpose, to show below that a button drops both and
    // returns empty texts.
    h.shortCode = makeShortCode("QDRXKE");
    h.key = makeTextRecord("Ignored");
    // The action holds a reference to the counter, which is declared first and so outlives the
    // button.
    PButton activate(h, [&presses] { ++presses; });
    activate.press();
    EXPECT_EQ(presses, 1);
    // The caption is the name up to the bar, while the label keeps the bar because no conversion
    // follows it.
    EXPECT_EQ(activate.caption(), "Activate hash");
    EXPECT_STREQ(activate.labelText(0, 0), "Activate hash|");
    // Null means that there is no value, in contrast to a PString, whose empty text is a value and
    // is still saved.
    EXPECT_EQ(activate.valueText(0), nullptr);
    EXPECT_STREQ(activate.shortCode(), "");
    EXPECT_STREQ(activate.keyText(), "");
    EXPECT_EQ(activate.typeCode(), kTypeButton);

    // A button without an action can be pressed and does nothing. Calling an empty std::function
    // would throw, so press has to check first.
    PButton plain(f.header(11285, "Password to hash"), {});
    plain.press();
    EXPECT_EQ(plain.caption(), "Password to hash");
}

}  // namespace
