#include "params/number_text.h"

#include <cmath>

#include <fmt/format.h>

#include "params/param_text.h"

namespace number_text {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text is wholly one decimal number of the form above.
bool decimalForm(std::string_view text) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t start = at;
        while (at < text.size() && isDigit(text[at])) ++at;
        return at - start;
    };
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (digits() == 0) return false;
    }
    return at == text.size();
}

double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals < 0 ? 0 : decimals);
    return std::round(value * scale) / scale;
}

std::string shortest(double value, int decimals) {
    std::string text = fmt::format("{:.{}f}", value, decimals < 0 ? 0 : decimals);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
}

}  // namespace

std::optional<double> wholeNumber(std::string_view text) {
    text = param_text::withoutBlanks(text);
    if (!decimalForm(text)) return std::nullopt;
    const std::optional<double> number = param_text::readNumber(std::string(text).c_str());
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

std::string rangeText(const NumberRange& range) {
    std::string text = shortest(range.low, range.decimals) + " to " + shortest(range.high, range.decimals);
    if (!range.unit.empty()) text += " " + range.unit;
    return text;
}

std::string refusal(std::string_view text, const NumberRange& range) {
    const std::string needed = "a number from " + rangeText(range) + " is needed";
    if (param_text::withoutBlanks(text).empty()) return "Empty: " + needed;
    const std::optional<double> number = wholeNumber(text);
    if (!number) return "Not a number: " + needed;
    if (range.whole && std::floor(*number) != *number) return "Not a whole number: " + needed;
    // The limits as the field shows them: "0.022" is the lowest delay even
    // though the limit, a float, is 0.0219999.
    if (*number < rounded(range.low, range.decimals) || *number > rounded(range.high, range.decimals)) {
        return "Out of range: " + needed;
    }
    return {};
}

}  // namespace number_text
