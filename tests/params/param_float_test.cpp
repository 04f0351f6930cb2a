/*
 * Checks PFloat, PFloatDb and PTilt: the texts they read and write, their labels, and the laws
 * that tie a slider position from 0 to 1 to a value. Tests build parameters from a fixture header,
 * often with a FloatSpec, then feed a value in by one route and read it back by another. Numbers
 * and positions outside the range are clamped, while such texts are refused and leave the value
 * alone. Change marks are held per column and cleared when taken, so tests empty them before
 * looking for new ones. The fixture's log shows which refusals were reported.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "params/param_values.h"
#include "params/support/param_fixture.h"

namespace {

using paramtest::ParamFixture;

// The spec feeds three separate forms of the value. The slider has (maximum - minimum) x
// 10^decimals steps, so 0.022 to 9 with 3 decimals gives 8978. A curve of 1 makes the slider
// linear, and floatScale divides the value in the float form of a range that starts at zero, so 4
// with a scale of 2 reads as 2.
FloatSpec shape(float minimum, float maximum, float value, std::int32_t decimals, float curve = 1.0f,
               float floatScale = 1.0f) {
    FloatSpec s;
    s.minimum = minimum;
    s.maximum = maximum;
    s.floatScale = floatScale;
    s.value = value;
    s.decimals = decimals;
    s.curve = curve;
    return s;
}

// Packs the three output arguments into one array so that a single comparison covers them, in the
// order small, medium, large.
std::array<int, 3> keySteps(const ParamSlider& slider) {
    std::array<int, 3> steps{};
    slider.keySteps(steps[0], steps[1], steps[2]);
    return steps;
}

// Counts lines, not occurrences: a line holding the part twice adds one. Tests use 0 to prove that
// a message was held back as well as 1 to prove that it was written.
int linesWith(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const auto& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------- values and texts

TEST(PFloat, ValueTextIsNineDecimalsWithTrailingZerosRemoved) {
    ParamFixture f;
    // The range is far wider than the values below, so clamping cannot alter a text.
    PFloat number(f.header(1, "Number|%f"), shape(-1e6f, 1e6f, 0.0f, 3));
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {5.0f, "5"},          {0.0f, "0"},           {100.0f, "100"},   {0.022f, "0.022"},
        {-0.5f, "-0.5"},      {1e-9f, "0.000000001"}, {1e-10f, "0"},    {-1e-10f, "-0"},
        {60.0f, "60"},        {0.1f, "0.100000001"},  {-5.0f, "-5"},    {0.0000125f, "0.0000125"},
    };
    for (const auto& c : cases) {
        number.setValue(c.value);
        // Nine fixed decimals are printed before the zeros are cut. 0.1f is really 0.10000000149,
        // hence "0.100000001", while 1e-10 prints as zeros throughout and shrinks to "0". The
        // minus sign survives that cut, so -1e-10 gives "-0".
        EXPECT_STREQ(number.valueText(0), c.text) << c.value;
    }
}

TEST(PFloat, SettingsTextSetsValueAndEnteredValueWithinTheRange) {
    ParamFixture f;
    PFloat delay(f.header(4648, "Delay|%.3f sec"), shape(0.022f, 9.0f, 1.0f, 3));
    // Taking a mark clears it, so after this loop a mark found in a column comes from the calls
    // below.
    for (int c = 0; c < kChangeColumns; ++c) delay.takeClientChanged(c);

    // An empty settings text is neither a number nor a refusal: the value stays and the log
    // assertions below expect nothing for it.
    delay.setValueText(0, "");
    EXPECT_FLOAT_EQ(delay.value(), 1.0f);
    delay.setValueText(0, "1");
    EXPECT_FALSE(delay.valueChangedFor(0)) << "the current value marks nothing";

    delay.setValueText(0, "2.5");
    EXPECT_FLOAT_EQ(delay.value(), 2.5f);
    EXPECT_FLOAT_EQ(delay.enteredValue(), 2.5f);
    EXPECT_TRUE(delay.takeClientChanged(0));
    EXPECT_EQ(delay.state(), kStateFromText);

    // Anything but a number in the range keeps the value, each refusal said once until a value is taken.
    for (const char* refused : {"12", "1,5", "inf", "nan", "abc", "0.5sec"}) {
        // "12" is a number but lies above 9. The others fail as numbers, among them "0.5sec",
        // which merely begins with one, and "inf" and "nan", which the standard conversions would
        // read.
        delay.setValueText(0, refused);
        EXPECT_FLOAT_EQ(delay.value(), 2.5f) << refused;
        EXPECT_FLOAT_EQ(delay.enteredValue(), 2.5f) << refused;
    }
    delay.setValueText(0, " 0.022 ");
    EXPECT_FLOAT_EQ(delay.value(), 0.022f) << "the minimum itself, blanks around it";
    delay.setValueText(0, "1,5");

    const auto lines = f.log.settledTexts();
    EXPECT_EQ(linesWith(lines, "Setting Delay (4648): 12 is outside 0.022 to 9, keeping 2.5"), 1);
    // The refusal of "12" opened an episode, so "1,5" was dropped silently while 2.5 was held.
    // Taking 0.022 closed that episode, and the next "1,5" is therefore logged with 0.022 as the
    // value kept.
    EXPECT_EQ(linesWith(lines, "Setting Delay (4648): '1,5' is not a number, keeping 2.5"), 0);
    EXPECT_EQ(linesWith(lines, "Setting Delay (4648): '1,5' is not a number, keeping 0.022"), 1);
}

TEST(PFloat, RejectedInputIsLoggedOncePerEpisode) {
    ParamFixture f;
    PFloat loss(f.header(13185, "Measured loss|%.1f seconds silence"), shape(0.0f, 0.5f, 0.0f, 4));
    // A number set from code is clamped to 0.5 rather than refused, yet it counts as rejected
    // input for the log.
    loss.setValue(0.8f);
    loss.setValue(0.9f);
    EXPECT_FLOAT_EQ(loss.value(), 0.5f);
    // A value inside the range ends the episode, which lets the following 0.7 be reported again.
    loss.setValue(0.1f);
    loss.setValue(0.7f);
    EXPECT_FALSE(loss.setValue(NAN));
    const auto lines = f.log.settledTexts();
    // The bare prefix counts whatever was logged for this setting: 0.8 and 0.7 make the two lines,
    // while 0.9 and NAN fall into episodes already reported.
    EXPECT_EQ(linesWith(lines, "Setting Measured loss (13185):"), 2);
}

TEST(PFloat, FloatFormDisplayTextAndModes) {
    ParamFixture f;
    PTilt tilt(f.header(462, "RC|%s"), 5.0f);
    // The float form of a tilt is centred on 0.5, so the sign decides the side: 5 reads as 0.6, -5
    // as 0.4, and 0.5 leads back to 0.
    EXPECT_FLOAT_EQ(tilt.valueAsFloat(0), 0.6f);
    tilt.setValue(-5.0f);
    EXPECT_FLOAT_EQ(tilt.valueAsFloat(0), 0.4f);
    EXPECT_TRUE(tilt.setValueFromFloat(0, 0.5f));
    EXPECT_FLOAT_EQ(tilt.value(), 0.0f);

    PFloat zeroBased(f.header(2, "A|%f"), shape(0.0f, 10.0f, 4.0f, 1, 1.0f, 2.0f));
    EXPECT_FLOAT_EQ(zeroBased.valueAsFloat(0), 2.0f);
    PFloat gps(f.header(6885, "GPS precise delay|%.1f \xC2\xB5s"), shape(-0.001f, 0.001f, 0.0f, 7));
    // A range that reaches below zero is spread over 0 to 1 instead of being divided by
    // floatScale: (0 + 0.001) / 0.002 = 0.5.
    EXPECT_FLOAT_EQ(gps.valueAsFloat(0), 0.5f);

    PFloat delay(f.header(4648, "Delay|%.3f sec"), shape(0.022f, 9.0f, 1.0f, 3));
    EXPECT_STREQ(delay.displayText(), "1.000");
    PFloatDb volume(f.header(153, "Volume|%+.2f dB (%.1f%%)"), 1.0f, 3);
    // The display text leaves out the unit and the display name's own format. Here the factor 1.0
    // appears as a percentage with the setting's 3 decimals, while the tilt below prints six
    // decimals.
    EXPECT_STREQ(volume.displayText(), "100.000");
    EXPECT_STREQ(PTilt(f.header(462, "RC|%s"), 5.0f).displayText(), "5.000000");

    delay.setValue(3.0f);
    // With modes switched off, a mode request must leave the value at 3. Switched on again, mode 1
    // restores the initial 1.0.
    delay.setTakesModes(false);
    delay.applyMode(1);
    EXPECT_FLOAT_EQ(delay.value(), 3.0f);
    delay.setTakesModes(true);
    delay.applyMode(1);
    EXPECT_FLOAT_EQ(delay.value(), 1.0f);
    // No stored value was set, so the stored value equals the default that mode 1 has just
    // restored.
    EXPECT_TRUE(delay.equalsStored());
}

// ---------------------------------------------------------------- sliders

TEST(PFloatSlider, PowerLawStepsAndKeySteps) {
    ParamFixture f;
    PFloat delay(f.header(4648, "Delay|%.3f sec"), shape(0.022f, 9.0f, 1.0f, 3));
    delay.setFromPosition(0.5f);
    // Curve 1 is linear: 0.022 + 0.5 x (9 - 0.022) = 4.511.
    EXPECT_FLOAT_EQ(delay.value(), 4.511f);
    EXPECT_FLOAT_EQ(delay.stepCount(), 8978.0f);
    EXPECT_EQ(keySteps(delay), (std::array<int, 3>{10, 50, 100}));
    delay.setFromPosition(1.0f);
    // The ends are compared exactly, not within a float tolerance. A law that left a rounding
    // error at position 1 could miss the maximum, and the same holds for the minimum at position
    // 0.
    EXPECT_EQ(delay.value(), 9.0f);
    delay.setFromPosition(0.0f);
    EXPECT_EQ(delay.value(), 0.022f);
    delay.setFromPosition(-3.0f);
    EXPECT_EQ(delay.value(), 0.022f) << "positions are clamped to the slider";
    EXPECT_FLOAT_EQ(delay.toPosition(-1.0f), 0.0f);
    EXPECT_FLOAT_EQ(delay.toPosition(100.0f), 1.0f);

    // Curve 4 raises the position to the fourth power: 80000 x 0.5^4 = 5000. The floatScale of
    // 100000 plays no part in this, as it belongs to the float form.
    PFloat tone(f.header(10176, "Frequency|%6.1f Hz"), shape(0.0f, 80000.0f, 400.0f, 1, 4.0f, 100000.0f));
    tone.setFromPosition(0.5f);
    EXPECT_FLOAT_EQ(tone.value(), 5000.0f);
    EXPECT_FLOAT_EQ(tone.position(), 0.5f);
    EXPECT_FLOAT_EQ(tone.stepCount(), 800000.0f);
    // One decimal over 80000 gives 800000 steps, which falls in the highest band of key steps.
    EXPECT_EQ(keySteps(tone), (std::array<int, 3>{50, 500, 500}));

    PFloat timeout(f.header(4650, "Backup timeout|%.0f sec"), shape(0.0f, 120.0f, 60.0f, 0, 1.0f, 3600.0f));
    EXPECT_FLOAT_EQ(timeout.stepCount(), 120.0f);
    EXPECT_EQ(keySteps(timeout), (std::array<int, 3>{5, 1, 10}));
    EXPECT_FLOAT_EQ(timeout.defaultPosition(), 0.5f);
}

// The key steps depend on the step count alone. The rows sit on both sides of each band edge, so
// moving a limit by one step breaks a row: 499 gives {5, 1, 10} and 500 gives {5, 5, 10}.
TEST(PFloatSlider, KeyStepsFollowTheStepCountBands) {
    ParamFixture f;
    const struct {
        float steps;
        std::array<int, 3> keys;
    } cases[] = {
        {10, {1, 1, 1}},          {63, {1, 1, 1}},          {64, {2, 1, 5}},          {99, {2, 1, 5}},
        {100, {5, 1, 10}},        {499, {5, 1, 10}},        {500, {5, 5, 10}},        {999, {5, 5, 10}},
        {1000, {10, 10, 100}},    {4999, {10, 10, 100}},    {5000, {10, 50, 100}},    {14999, {10, 50, 100}},
        {15000, {50, 100, 500}},  {50000, {50, 100, 500}},  {50001, {50, 500, 500}},
    };
    for (const auto& c : cases) {
        // With zero decimals and a minimum of 0, the step count equals the maximum, which lets the
        // table name step counts directly.
        PFloat p(f.header(1, "P|%.0f"), shape(0.0f, c.steps, 0.0f, 0));
        EXPECT_EQ(keySteps(p), c.keys) << c.steps;
    }
}

TEST(PFloatSlider, SteepCurvesSpreadTheLowEndAndStillInvert) {
    ParamFixture f;
    for (float curve : {8.0f, 20.0f}) {
        PFloat p(f.header(1, "P|%.3f"), shape(0.0f, 1000.0f, 0.0f, 3, curve));
        // Starts below the range so that the first value, 0, passes the check for a rising
        // sequence.
        float previous = -1.0f;
        for (int i = 0; i <= 100; ++i) {
            const float position = static_cast<float>(i) / 100.0f;
            p.setFromPosition(position);
            // The value must not be rounded to its three decimals. With a plain power law of 8,
            // position 0.01 gives 1000 x 0.01^8 = 1e-13; rounded to 0 it would read back as
            // position 0, an error of 0.01 against the 0.002 allowed.
            EXPECT_NEAR(p.position(), position, 2e-3f) << "curve " << curve << " at " << position;
            EXPECT_GE(p.value(), previous);
            previous = p.value();
        }
    }
}

TEST(PFloatDbSlider, LogarithmicLawWithSilenceAtTheBottom) {
    ParamFixture f;
    PFloatDb volume(f.header(153, "Volume|%+.2f dB (%.1f%%)"), 1.0f, 3);
    EXPECT_EQ(volume.typeCode(), kTypeFloatDb);
    // The scale's lower end is the factor 1e-5, which is -100 dB, and log2(1e-5) = -16.60964. A
    // position p stands for 2^(-16.60964 x (1 - p)), so position 1 is the factor 1.
    EXPECT_NEAR(volume.log2Minimum(), -16.60964f, 1e-5f);
    EXPECT_FLOAT_EQ(volume.toPosition(1e-5f), 0.0f);
    EXPECT_FLOAT_EQ(volume.toPosition(1.0f), 1.0f);
    // Zero has no logarithm, so it needs a case of its own and shares position 0 with 1e-5.
    EXPECT_FLOAT_EQ(volume.toPosition(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(volume.stepCount(), 100000.0f);
    EXPECT_EQ(keySteps(volume), (std::array<int, 3>{10, 50, 100}));

    // The bottom of the slider snaps to true silence. With 100000 steps, half a step is 0.000005:
    // position 0.000004 lies below it and gives 0, while 0.000006 lies above it and gives about
    // 1e-5, the smallest factor of the scale.
    volume.setFromPosition(0.000004f);
    EXPECT_EQ(volume.value(), 0.0f);
    EXPECT_FLOAT_EQ(volume.position(), 0.0f);
    volume.setFromPosition(0.000006f);
    EXPECT_NEAR(volume.value(), 1.0e-5f, 1e-9f);
    volume.setFromPosition(0.5f);
    EXPECT_NEAR(volume.value(), std::exp2(-16.60964f / 2.0f), 1e-7f);

    EXPECT_FLOAT_EQ(PFloatDb(f.header(6674, "Volume|%+.2f dB (%.1f%%)"), 1.0f, 2).stepCount(), 10000.0f);
    // These key steps do not come from the PFloat bands: 1 decimal gives {5, 5, 10} and 0 decimals
    // {1, 1, 5}, a triple which that table does not contain.
    EXPECT_EQ(keySteps(PFloatDb(f.header(1, "V|%.1f"), 1.0f, 1)), (std::array<int, 3>{5, 5, 10}));
    EXPECT_EQ(keySteps(PFloatDb(f.header(1, "V|%.0f"), 1.0f, 0)), (std::array<int, 3>{1, 1, 5}));
}

TEST(PFloatDb, LabelsAndNumbersInDecibels) {
    ParamFixture f;
    PFloatDb volume(f.header(153, "Volume|%+.2f dB (%.1f%%)"), 1.0f, 3);
    const struct {
        float value;
        const char* label;
        const char* number;
    } cases[] = {
        {1.0f, "Volume| 0.00 dB (100.0%)", " 0.00"},
        {0.5f, "Volume|-6.02 dB (50.0%)", "-6.02"},
        {0.0f, "Volume|-100.00 dB (0.0%)", "-99.00"},
    };
    for (const auto& c : cases) {
        volume.setValue(c.value);
        // The label shows 20 x log10(value), so 0.5 becomes -6.02 dB, next to the factor in
        // percent. Silence has no logarithm and is printed as -100.00 in the label but as -99.00
        // in the bare number.
        EXPECT_STREQ(volume.labelText(1, 0), c.label) << c.value;
        // The number alone keeps its sign: only labels are cleaned up.
        const std::string number = volume.clientValueText(1, 0);
        EXPECT_EQ(number, c.value == 1.0f ? "+0.00" : c.number) << c.value;
    }
    EXPECT_EQ(volume.value(), 0.0f) << "silence is a value of its own";

    // Typed text is in decibels: 10^(-6.0206 / 20) = 0.5.
    volume.setFromText("-6.0206");
    EXPECT_NEAR(volume.value(), 0.5f, 1e-5f);
    volume.setFromText("+10");
    volume.setFromText("-200");
    EXPECT_NEAR(volume.value(), 0.5f, 1e-5f) << "outside -100 to 0 dB: ignored";
    // Settings text holds the factor itself, not decibels, so "-1" is a negative factor and "0" is
    // silence. The same "0" typed through setFromText would be read as 0 dB.
    volume.setValueText(0, "-1");
    EXPECT_NEAR(volume.value(), 0.5f, 1e-5f) << "below silence: refused";
    volume.setValueText(0, "0");
    EXPECT_EQ(volume.value(), 0.0f);
    EXPECT_FLOAT_EQ(volume.valueAsFloat(0), 0.0f);
}

TEST(PTiltSlider, TiltLawPutsTheLargestMagnitudeInTheMiddle) {
    ParamFixture f;
    PTilt tilt(f.header(462, "RC|%s"), 5.0f);
    EXPECT_EQ(tilt.typeCode(), kTypeTilt);
    // Both signs of the largest magnitude meet in the middle, so the position does not tell 5 from
    // -5. Reading position 0.5 back gives +5.
    EXPECT_FLOAT_EQ(tilt.toPosition(5.0f), 0.5f);
    EXPECT_FLOAT_EQ(tilt.toPosition(-5.0f), 0.5f);
    // The smallest magnitude maps just short of the end, although positions 0 and 1 give exactly
    // -0.005 and 0.005. Going from value to position and back is therefore close here, not exact.
    EXPECT_NEAR(tilt.toPosition(0.005f), 0.99979f, 1e-5f);
    EXPECT_NEAR(tilt.toPosition(-0.005f), 0.00021f, 1e-5f);
    EXPECT_FLOAT_EQ(tilt.stepCount(), 10000.0f);
    // The tilt has its own key steps. A PFloat with 10000 steps would give {10, 50, 100}.
    EXPECT_EQ(keySteps(tilt), (std::array<int, 3>{1, 1, 10}));
    // A tilt offers no number of its own: the text is empty for an existing display name and null
    // for an index past the last one.
    EXPECT_STREQ(tilt.clientValueText(0, 0), "");
    EXPECT_EQ(tilt.clientValueText(0, 1), nullptr);

    const struct {
        float position;
        float value;
        float tolerance;
        const char* label;
    } cases[] = {
        {0.5f, 5.0f, 0.0f, "RC|DISABLED"},
        {0.499f, -4.95f, 0.01f, "RC|DISABLED"},
        {0.49f, -4.49f, 0.01f, "RC|-4,489,660 \xC2\xB5s"},
        {0.0f, -0.005f, 0.0f, "RC|-5,000 \xC2\xB5s"},
        {1.0f, 0.005f, 0.0f, "RC|+5,000 \xC2\xB5s"},
    };
    for (const auto& c : cases) {
        tilt.setFromPosition(c.position);
        // A tolerance of 0 demands equality, so the middle and both ends are fixed points of the
        // law, while positions between them may differ by 0.01.
        EXPECT_NEAR(tilt.value(), c.value, c.tolerance) << c.position;
        EXPECT_STREQ(tilt.labelText(2, 0), c.label) << c.position;
    }
}

TEST(PTilt, LabelsShowMicrosecondsWithThousandsCommas) {
    ParamFixture f;
    PTilt tilt(f.header(462, "RC|%s"), 5.0f);
    const struct {
        float value;
        const char* label;
    } cases[] = {
        {5.0f, "RC|DISABLED"},          {4.6f, "RC|DISABLED"},           {0.05f, "RC|+50,000 \xC2\xB5s"},
        {-0.005f, "RC|-5,000 \xC2\xB5s"},   {1.0f, "RC|+1,000,000 \xC2\xB5s"},   {4.5f, "RC|+4,500,000 \xC2\xB5s"},
        {0.0005f, "RC|+500 \xC2\xB5s"},     {-4.5f, "RC|-4,500,000 \xC2\xB5s"},
    };
    for (const auto& c : cases) {
        tilt.setValue(c.value);
        // The label multiplies the value by 1000000, so 0.05 becomes +50,000. Near the largest
        // magnitude it says DISABLED instead; the rows put that limit above 4.5 and no higher than
        // 4.6.
        EXPECT_STREQ(tilt.labelText(0, 0), c.label) << c.value;
    }
    tilt.setFromText("0");
    // Zero keeps its plus sign here, unlike the PFloat labels, where the sign of a zero is
    // blanked.
    EXPECT_STREQ(tilt.labelText(0, 0), "RC|+0 \xC2\xB5s");
    EXPECT_EQ(tilt.labelText(0, 1), nullptr);
}

// ---------------------------------------------------------------- labels

TEST(PFloatLabel, PrintsTheDisplayValueCleansZeroSignsAndShowsThresholdTexts) {
    ParamFixture f;
    PFloat delay(f.header(4648, "Delay|%.3f sec"), shape(0.022f, 9.0f, 1.0f, 3));
    EXPECT_STREQ(delay.labelText(0, 0), "Delay|1.000 sec");
    EXPECT_EQ(delay.labelText(0, 1), nullptr);

    PFloat gps(f.header(6885, "GPS precise delay|%.1f \xC2\xB5s", "GPS|+%.1f \xC2\xB5s"), shape(-0.001f, 0.001f, 0.0f, 7));
    // The second scale affects what is shown and typed, not what is held: the value stays within
    // -0.001 to 0.001 while labels and typed numbers are a million times larger.
    gps.setDisplayScale2(1000000.0f);
    EXPECT_STREQ(gps.labelText(0, 1), "GPS| 0.0 \xC2\xB5s");
    // Typed text is divided by the scale before the range check: 500 / 1000000 = 0.0005 is inside,
    // and 5000 / 1000000 = 0.005 lies above 0.001.
    gps.setFromText("500");
    EXPECT_FLOAT_EQ(gps.value(), 0.0005f);
    EXPECT_STREQ(gps.labelText(0, 0), "GPS precise delay|500.0 \xC2\xB5s");
    EXPECT_STREQ(gps.clientValueText(0, 0), "500.0");
    gps.setFromText("5000");
    EXPECT_FLOAT_EQ(gps.value(), 0.0005f) << "5000 us is outside the range: ignored";

    PFloat offset(f.header(1, "Offset|%.1f"), shape(-1.0f, 1.0f, -0.04f, 2));
    // -0.04 prints as "-0.0" with one decimal. The sign is judged on the printed digits, so it is
    // blanked although the value is not zero.
    EXPECT_STREQ(offset.labelText(0, 0), "Offset| 0.0");

    PFloat rewind(f.header(6675, "Backup rewind to start after|%.2f hours"), shape(0.0f, 24.0f, 0.0f, 2));
    // A threshold text replaces the number and its unit, but the name before the bar stays. The
    // low text shows at 0, the high text at 24, and 12 prints normally.
    rewind.setLowText(1e-17f, "always");
    rewind.setHighText(23.9999f, "never");
    EXPECT_STREQ(rewind.labelText(0, 0), "Backup rewind to start after|always");
    rewind.setValue(24.0f);
    EXPECT_STREQ(rewind.labelText(0, 0), "Backup rewind to start after|never");
    rewind.setValue(12.0f);
    EXPECT_STREQ(rewind.labelText(0, 0), "Backup rewind to start after|12.00 hours");

    PFloat force(f.header(7968, "Force backup player on above|%.1f seconds silence"), shape(0.0f, 0.5f, 0.0f, 4));
    force.setLowText(0.0005f, "off");
    force.setDisplayScale2(180.0f);
    EXPECT_STREQ(force.labelText(0, 0), "Force backup player on above|off");
    // 0.25 is above the threshold of 0.0005, so the number is printed with the second scale: 0.25
    // x 180 = 45.0.
    force.setValue(0.25f);
    EXPECT_STREQ(force.labelText(0, 0), "Force backup player on above|45.0 seconds silence");

    PFloat timeout(f.header(4650, "Backup timeout|%.0f sec"), shape(0.0f, 120.0f, 60.0f, 0));
    EXPECT_STREQ(timeout.clientValueText(0, 0), "60");
    PFloat tone(f.header(10176, "Frequency|%6.1f Hz"), shape(0.0f, 80000.0f, 400.0f, 1, 4.0f));
    // The bare number uses the display name's conversion including its width, so "%6.1f" leaves a
    // leading blank.
    EXPECT_STREQ(tone.clientValueText(0, 0), " 400.0");
}

TEST(PFloat, TypedTextIsTakenOnlyWhenWhollyANumberOfTheRange) {
    ParamFixture f;
    PFloat delay(f.header(4648, "Delay|%.3f sec"), shape(0.022f, 9.0f, 1.0f, 3));
    const struct {
        const char* text;
        const char* refusal;  // empty: taken
        float value;
    } cases[] = {
        {"1,5", "Not a number: a number from 0.022 to 9 sec is needed", 1.0f},
        {"abc", "Not a number: a number from 0.022 to 9 sec is needed", 1.0f},
        {"1.5 sec", "Not a number: a number from 0.022 to 9 sec is needed", 1.0f},
        {"nan", "Not a number: a number from 0.022 to 9 sec is needed", 1.0f},
        {"", "Empty: a number from 0.022 to 9 sec is needed", 1.0f},
        {"-5", "Out of range: a number from 0.022 to 9 sec is needed", 1.0f},
        {"999", "Out of range: a number from 0.022 to 9 sec is needed", 1.0f},
        {"0.0215", "Out of range: a number from 0.022 to 9 sec is needed", 1.0f},
        {" 1.5 ", "", 1.5f},
        {"0.022", "", 0.022f},
        {"9", "", 9.0f},
    };
    for (const auto& c : cases) {
        // Going back to 1.0 before each row makes a refused text recognisable by the value it
        // leaves, since no accepted row expects 1.
        delay.setValue(1.0f);
        // An empty result means that the text was taken. The range check does not round first:
        // 0.0215 is refused even though it lies within half a display step of 0.022.
        EXPECT_EQ(delay.setFromText(c.text), c.refusal) << c.text;
        EXPECT_FLOAT_EQ(delay.value(), c.value) << c.text;
    }
    delay.setFromText("1e9");
    delay.setFromText("2");
    EXPECT_FLOAT_EQ(delay.value(), 2.0f);
    // The refusal returned to the caller is also logged, with the setting's name, its number and
    // the text as typed.
    EXPECT_TRUE(f.log.sink->waitFor(
        "Setting Delay (4648): '1e9' refused: Out of range: a number from 0.022 to 9 sec is needed", 1,
        paramtest::kLogWait));
}

TEST(PFloat, MaximumAndSecondScaleChangesAreMarked) {
    ParamFixture f;
    PFloat p(f.header(1, "P|%.1f"), shape(0.0f, 10.0f, 8.0f, 1));
    for (int c = 0; c < kChangeColumns; ++c) p.takeClientChanged(c);
    // 1 is the scale already in use, so nothing is marked. The change to 2 marks the column
    // although the value itself stays 8, because the label now reads 16.0.
    p.setDisplayScale2(1.0f);
    EXPECT_FALSE(p.valueChangedFor(0));
    p.setDisplayScale2(2.0f);
    EXPECT_TRUE(p.takeClientChanged(0));
    EXPECT_STREQ(p.labelText(0, 0), "P|16.0");
    // Lowering the maximum pulls the value down from 8 to 5. The same maximum a second time
    // reports no change.
    EXPECT_TRUE(p.setMaximum(5.0f));
    EXPECT_FLOAT_EQ(p.value(), 5.0f) << "the value follows a lower maximum";
    EXPECT_FALSE(p.setMaximum(5.0f));
}

TEST(PFloat, AnInitialValueOutsideTheRangeIsClampedAndReported) {
    ParamFixture f;
    PFloat force(f.header(7968, "Force backup player on above|%.1f seconds silence"), shape(0.0f, 0.5f, 25.0f, 4));
    EXPECT_FLOAT_EQ(force.value(), 0.5f);
    // The default is clamped together with the value; otherwise mode 1, which restores the
    // default, could bring back a number outside the range.
    EXPECT_FLOAT_EQ(force.defaultValue(), 0.5f);
    EXPECT_TRUE(f.log.sink->waitFor("Setting Force backup player on above (7968): 25 is outside 0 to 0.5, using 0.5", 1, paramtest::kLogWait));
}

}  // namespace
