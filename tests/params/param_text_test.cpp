/*
 * Checks the text helpers behind the parameters: filling display names with arguments, blanking
 * the signs of zeros, cutting out a conversion or a unit, and turning text into numbers. Two ways
 * of reading numbers stand side by side. The param_text functions follow the standard conversions
 * and accept a leading number, while number_text accepts a text only as a whole and can word the
 * reason for a refusal. The tests are mostly tables of inputs and expected results, and they share
 * no state.
 */
#include "params/param_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using param_text::FormatArg;

// Runs the formatter on a buffer prefilled with a byte other than zero, so the terminator found at
// the returned length must have been written by the call. The returned length leaves out the
// terminator, and the result is cut to it for comparison.
std::string format(const char* fmt, std::initializer_list<FormatArg> args, std::size_t size = 256) {
    std::string out(size, '\x7f');
    const std::size_t n = param_text::formatDisplay(out.data(), size, fmt, args);
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

TEST(DisplayFormat, AppliesDisplayNamesToArgumentsOfTheirKind) {
    struct Case {
        const char* format;
        // An initializer_list merely refers to an array held elsewhere. Those arrays live as long
        // as the cases table because it is initialised directly with braces; copying the rows into
        // a container that outlives the table would leave the lists dangling.
        std::initializer_list<FormatArg> args;
        const char* expected;
    };
    const Case cases[] = {
        {"Delay|%.3f sec", {FormatArg::floating(1.0)}, "Delay|1.000 sec"},
        {"Frequency|%6.1f Hz", {FormatArg::floating(400.0)}, "Frequency| 400.0 Hz"},
        {"Volume|%+.2f dB (%.1f%%)", {FormatArg::floating(-6.0206), FormatArg::floating(50.0)},
         "Volume|-6.02 dB (50.0%)"},
        // A 64-bit value through "%d" is printed whole, never read as a 32-bit int.
        {"Port|%d", {FormatArg::integer(8854)}, "Port|8854"},
        {"Big|%d", {FormatArg::integer(5'000'000'000LL)}, "Big|5000000000"},
        {"Hex|%04x", {FormatArg::integer(255)}, "Hex|00ff"},
        {"Enable web interface|%s", {FormatArg::text("YES")}, "Enable web interface|YES"},
        {"%.113s (not detected)", {FormatArg::text("60")}, "60 (not detected)"},
        {"[%-4s]", {FormatArg::text("ab")}, "[ab  ]"},
        {"[%4s]", {FormatArg::text("ab")}, "[  ab]"},
        // Conversions that do not suit the argument, or have none, stay as written.
        {"Port|%s", {FormatArg::integer(1)}, "Port|%s"},
        {"Delay|%d sec", {FormatArg::floating(1.5)}, "Delay|%d sec"},
        {"%f and %f", {FormatArg::floating(1.0)}, "1.000000 and %f"},
        {"%n%p%c", {FormatArg::integer(1)}, "%n%p%c"},
        {"Width|%*d", {FormatArg::integer(3)}, "Width|%*d"},
        {"100%%", {}, "100%"},
        {"trailing %", {}, "trailing %"},
        {"no conversion", {FormatArg::integer(7)}, "no conversion"},
    };
    // An argument is used when the conversion suits its kind. Otherwise the conversion is copied
    // as written, so a wrong display name shows up as text and does not read an argument as the
    // wrong type. Surplus arguments are ignored.
    for (const Case& c : cases) EXPECT_EQ(format(c.format, c.args), c.expected) << c.format;
}

TEST(DisplayFormat, CutsAtTheBufferWithATerminator) {
    // The size counts the terminator: 5 bytes hold four characters, and 9 bytes cut "Value|123.46"
    // to "Value|12".
    EXPECT_EQ(format("%s", {FormatArg::text("abcdefghij")}, 5), "abcd");
    EXPECT_EQ(format("Value|%.2f", {FormatArg::floating(123.456)}, 9), "Value|12");
    const std::string longText(3000, 'w');
    // A long text argument is cut by the caller's buffer and by no smaller limit inside the
    // formatter.
    EXPECT_EQ(format("%s", {FormatArg::text(longText.c_str())}, 2049), std::string(2048, 'w'));
}

// A sign is blanked when the number after it has nothing but zero digits and then ends at a blank
// or at the end of the text. "-0.0%" keeps its sign because the percent sign follows directly, and
// "-0.04" because of the 4. A sign with no digits after it is blanked too, even in "a - b".
TEST(SignCleanUp, BlanksSignsOfZerosOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"Volume|+0.00 dB (100.0%)", "Volume| 0.00 dB (100.0%)"},
        {"GPS|+0.0 \xB5s", "GPS| 0.0 \xB5s"},
        {"Level|-0.0", "Level| 0.0"},
        {"Level|-0.04", "Level|-0.04"},
        {"Level|+0.5 dB", "Level|+0.5 dB"},
        {"Level|-0.0%", "Level|-0.0%"},
        {"a - b", "a   b"},
        {"x|+", "x| "},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        // The text is changed in place and keeps its length, since a sign is replaced by a blank
        // and not removed.
        param_text::blankSignedZeros(text.data());
        EXPECT_EQ(text, out) << in;
    }
}

// The copy runs from the first percent sign through the first occurrence of the given letter,
// wherever that stands: with 'i', "%d items" gives "%d i". If the letter does not follow, the rest
// of the name is taken, and a name without a percent sign gives an empty text.
TEST(FirstConversion, TakesFromThePercentToTheGivenLetter) {
    const struct {
        const char* name;
        char last;
        const char* expected;
    } cases[] = {
        {"Backup timeout|%.0f sec", 'f', "%.0f"},
        {"Frequency|%6.1f Hz", 'f', "%6.1f"},
        {"Volume|%+.2f dB (%.1f%%)", 'f', "%+.2f"},
        {"Feedback: Stream status|%d", 'i', "%d"},
        {"No conversion", 'f', ""},
        {"Count|%d items", 'i', "%d i"},
        {"Long|%0123456789012345678901234567890123456789f", 'f', "%012345678901234567890123456789"},
    };
    for (const auto& c : cases) {
        // The result is limited to 31 characters and the terminator. The last row fills it
        // exactly: the percent sign and 30 digits, with the closing 'f' lost.
        char out[32];
        param_text::firstConversion(out, c.name, c.last);
        EXPECT_STREQ(out, c.expected) << c.name;
    }
}

TEST(NumberParsing, FollowsTheStandardConversionsWithoutWrapping) {
    EXPECT_DOUBLE_EQ(param_text::parseNumber("8080.9"), 8080.9);
    EXPECT_DOUBLE_EQ(param_text::parseNumber("  -3"), -3.0);
    EXPECT_DOUBLE_EQ(param_text::parseNumber("abc"), 0.0);
    EXPECT_DOUBLE_EQ(param_text::parseNumber(""), 0.0);
    EXPECT_DOUBLE_EQ(param_text::parseNumber("1e-9"), 1e-9);
    // Reading stops at the first character that does not fit, so "0.5sec" gives 0.5, and a text
    // with no number at its start gives 0. Callers that must refuse such texts need
    // number_text::wholeNumber.
    EXPECT_DOUBLE_EQ(param_text::parseNumber("0.5sec"), 0.5);
    EXPECT_TRUE(std::isinf(param_text::parseNumber("1e999")));
    EXPECT_TRUE(std::isnan(param_text::parseNumber("nan")));

    const struct {
        const char* text;
        std::int32_t expected;
    } integers[] = {
        {"1", 1},   {"-1", -1},      {"  42x", 42},         {"YES", 0},           {"+7", 7},
        {"", 0},    {"2147483647", 2147483647},             {"2147483648", 2147483647},
        {"99999999999999999999", 2147483647},               {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-99999999999999999999", std::numeric_limits<std::int32_t>::min()},
    };
    // Numbers too large for 32 bits stop at the nearest limit instead of wrapping: 2147483648
    // gives 2147483647.
    for (const auto& c : integers) EXPECT_EQ(param_text::parseInteger(c.text), c.expected) << c.text;

    // Truncation goes toward zero, so -3.7 gives -3 and not -4.
    EXPECT_EQ(param_text::truncateToInt64(8080.9), 8080);
    EXPECT_EQ(param_text::truncateToInt64(-3.7), -3);
    EXPECT_EQ(param_text::truncateToInt64(1e30), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(param_text::truncateToInt64(-1e30), std::numeric_limits<std::int64_t>::min());
    // This is 2^63, one more than the largest 64-bit integer. That largest integer has no exact
    // double and rounds up to this very number, so a check with "greater than" would let it
    // through to a cast whose result is undefined.
    EXPECT_EQ(param_text::truncateToInt64(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
}

}  // namespace

// ---------------------------------------------------------------- typed numbers

#include "params/number_text.h"

namespace {

TEST(NumberText, ANumberIsTakenOnlyWhenItIsTheWholeText) {
    const struct {
        const char* text;
        // An empty optional stands for a refused text, which keeps refusal apart from the valid
        // number 0.
        std::optional<double> number;
    } cases[] = {
        {"1.5", 1.5},     {" 1.5\t", 1.5}, {"-5", -5.0},     {"+0.25", 0.25}, {".5", 0.5},  {"5.", 5.0},
        {"1e3", 1000.0},  {"2E-2", 0.02},  {"1,5", {}},      {"1.5 sec", {}}, {"abc", {}}, {"", {}},
        {" ", {}},        {".", {}},       {"-", {}},        {"1e", {}},      {"1.2.3", {}}, {"0x10", {}},
        {"inf", {}},      {"nan", {}},     {"1e999", {}},    {"1 2", {}},     {"--1", {}},  {"80a", {}},
    };
    // Blanks and tabs around the number are allowed, and so are ".5" and "5.". Forms that the
    // standard conversions would read in full are refused as well: "0x10", "inf", "nan" and the
    // overflowing "1e999".
    for (const auto& c : cases) EXPECT_EQ(number_text::wholeNumber(c.text), c.number) << '"' << c.text << '"';
}

TEST(NumberText, RefusalsNameTheReasonAndTheRangeAsTheFieldShowsIt) {
    // The limits of a float setting, as doubles: 0.0219999...
    const number_text::NumberRange delay{0.022f, 9.0f, 3, "sec", false};
    // The final true asks for whole numbers, which is why "80.5" is refused below although it lies
    // inside the range.
    const number_text::NumberRange port{0, 99999, 0, "", true};
    // The limits are rounded to the 3 decimals and lose trailing zeros, so the float 0.022 does
    // not appear as 0.0219999 and 9 does not appear as 9.000.
    EXPECT_EQ(number_text::rangeText(delay), "0.022 to 9 sec");
    EXPECT_EQ(number_text::refusal("1,5", delay), "Not a number: a number from 0.022 to 9 sec is needed");
    EXPECT_EQ(number_text::refusal("  ", delay), "Empty: a number from 0.022 to 9 sec is needed");
    EXPECT_EQ(number_text::refusal("0.022", delay), "") << "the limit as shown";
    // Rounded to 3 decimals this would read 9.000, yet it is refused: the typed number is compared
    // as it is, not as the field would show it.
    EXPECT_EQ(number_text::refusal("9.0004", delay), "Out of range: a number from 0.022 to 9 sec is needed");
    EXPECT_EQ(number_text::refusal("80.5", port), "Not a whole number: a number from 0 to 99999 is needed");
    EXPECT_EQ(number_text::refusal("8854", port), "");
}

TEST(ParamText, TheUnitOfADisplayNameFollowsItsFirstConversion) {
    EXPECT_EQ(param_text::unitPart("Delay|%.3f sec"), "sec");
    EXPECT_EQ(param_text::unitPart("Frequency|%6.1f Hz"), "Hz");
    EXPECT_EQ(param_text::unitPart("Port|%d"), "");
    // A second conversion after the first means that the rest is not a plain unit, so the result
    // is empty instead of "dB (%.1f%%)".
    EXPECT_EQ(param_text::unitPart("Volume|%.2f dB (%.1f%%)"), "");
    EXPECT_EQ(param_text::unitPart("Heading"), "");
}

}  // namespace
