#pragma once
// Numbers typed or written as text (a browser's entry field, a JSON request, a
// line of the settings file): a text is taken only when the whole of it is one
// number, so that "1,5" is never read as 1 and "80a" never as 80; and the
// reason a text is refused, with the range the field takes.

#include <optional>
#include <string>
#include <string_view>

namespace number_text {

// The number a text holds when the whole of it is one decimal number in the
// C locale's form: an optional sign, digits with at most one point (a point
// needs a digit on one side), an optional exponent; blanks and tabs around it
// are allowed. Any other text gives none: a comma, a unit, two numbers, hex,
// "inf", "nan", or a number beyond the range of a double.
std::optional<double> wholeNumber(std::string_view text);

// The numbers a field takes, as its user types them.
struct NumberRange {
    double low = 0.0;
    double high = 0.0;
    int decimals = 0;       // the limits as shown and judged: rounded to these decimals
    std::string unit;       // shown after the range ("sec"); may be empty
    bool whole = false;     // whole numbers only
};

// The range as the refusals show it: "0.022 to 9 sec" (the field's decimals,
// trailing zeros left out).
std::string rangeText(const NumberRange& range);

// Why a typed text is no value of the range, or empty when it is one:
// "Empty: ", "Not a number: ", "Not a whole number: " or "Out of range: ",
// followed by "a number from <range> is needed".
std::string refusal(std::string_view text, const NumberRange& range);

}  // namespace number_text
