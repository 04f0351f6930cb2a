#pragma once
// Text helpers of the parameters: number parsing that never wraps, and
// printf-style formatting of display names that cannot misuse its arguments.
//
// Display names are printf formats ("Delay|%.3f sec", "Port|%d"). A name is
// applied to arguments of known kinds only: a conversion that does not suit the
// next argument (an integer conversion for a float, "%s" for a number) or that
// has no argument left is copied as written instead of reading a wrong type.
// Integer conversions always take the 64-bit value, whatever length the name
// gives them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <initializer_list>
#include <string_view>

namespace param_text {

struct FormatArg {
    enum class Kind { Integer, Floating, Text };

    static FormatArg integer(long long v) { return FormatArg{Kind::Integer, v, 0.0, ""}; }
    static FormatArg floating(double v) { return FormatArg{Kind::Floating, 0, v, ""}; }
    static FormatArg text(const char* v) { return FormatArg{Kind::Text, 0, 0.0, v != nullptr ? v : ""}; }

    Kind kind;
    long long integerValue;
    double floatingValue;
    const char* textValue;
};

// Writes at most size - 1 characters and a terminator; returns the length written.
std::size_t formatDisplay(char* out, std::size_t size, const char* format, std::initializer_list<FormatArg> args);

// Replaces by a blank every '+' or '-' that is followed only by '0' and '.'
// characters (possibly none) up to a blank or the end, so that no label shows a
// signed zero.
void blankSignedZeros(char* text);

// The first conversion of a display name: from its first '%' up to and
// including the next `last` character (to the end when none follows), at most
// 31 characters; empty when the name has no '%'. `out` holds 32 bytes.
void firstConversion(char (&out)[32], const char* name, char last);

// The label part of a display name: everything before its first '|'.
std::string_view labelPart(const char* name);
// The unit of a display name: the words after its first conversion
// ("Delay|%.3f sec" -> "sec"), blanks around them left out; empty when the
// name has no conversion or more follows than plain words.
std::string_view unitPart(const char* name);

// The text without the blanks (spaces and tabs) at its ends.
std::string_view withoutBlanks(std::string_view text);

// The standard text-to-double conversion in the C locale: leading white space
// is skipped and a text that is no number gives 0. Overflow gives an infinity.
double parseNumber(const char* text);
// The same conversion for a value typed or stored as text: none when no
// number starts the text or it reads as NaN.
std::optional<double> readNumber(const char* text);

// The standard text-to-integer conversion (white space, sign, digits), except
// that a number beyond the 32-bit range saturates instead of wrapping.
std::int32_t parseInteger(const char* text);

// Whether a text holds a control character (below 0x20, or 0x7F): no text
// from outside may carry one into a setting, where it could end a line of the
// settings file or a browser's page.
bool hasControlCharacter(const char* text);

// Truncation toward zero that saturates at the 64-bit limits; NaN gives 0.
std::int64_t truncateToInt64(double value);

}  // namespace param_text
