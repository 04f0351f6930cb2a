/*
 * Formats display texts from printf-style names into fixed buffers, takes such names apart into
 * label, conversion and unit, and reads numbers without regard to the user's locale. formatDisplay
 * checks each directive against its argument before snprintf sees it, so a name that does not fit
 * its value shows up as plain text. The parsing functions differ in how they treat bad input: some
 * return 0 or the nearest limit, while readNumber returns nothing.
 */
#include "params/param_text.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/utf8_text.h"

namespace param_text {

namespace {

enum class Conversion { Invalid, Signed, Unsigned, Floating, Text };

// Letters not listed here, such as 'n', 'c', 'p' or '*', are invalid, and formatDisplay copies
// them out as text.
Conversion classify(char c) {
    switch (c) {
    case 'd': case 'i':
        return Conversion::Signed;
    case 'u': case 'o': case 'x': case 'X':
        return Conversion::Unsigned;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        return Conversion::Floating;
    case 's':
        return Conversion::Text;
    default:
        return Conversion::Invalid;
    }
}

bool suits(Conversion conversion, FormatArg::Kind kind) {
    switch (conversion) {
    case Conversion::Signed:
    case Conversion::Unsigned:
        return kind == FormatArg::Kind::Integer;
    case Conversion::Floating:
        return kind == FormatArg::Kind::Floating;
    case Conversion::Text:
        return kind == FormatArg::Kind::Text;
    case Conversion::Invalid:
        break;
    }
    return false;
}

// Reads up to three digits; longer runs make the conversion invalid (a width of
// a thousand or more is never meant).
bool readDigits(const char*& p, char* directive, std::size_t& directiveLength) {
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // A fourth digit stops the scan with p still on it, so the caller can copy the directive
        // up to that point.
        if (++digits > 3) return false;
        directive[directiveLength++] = *p++;
    }
    return true;
}

class Writer {
public:
    Writer(char* out, std::size_t size) : out_(out), size_(size) {}
    void put(char c) {
        // One byte is held back for the terminator, and characters beyond the room are dropped.
        if (length_ + 1 < size_) out_[length_++] = c;
    }
    void put(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) put(text[i]);
    }
    // Returns the number of characters kept, not the number wanted as snprintf does.
    std::size_t finish() {
        if (size_ > 0) out_[length_] = '\0';
        return length_;
    }

private:
    char* out_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// Created once on first use and kept until exit. It fixes the decimal point to '.', whatever
// locale the process runs in.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::size_t formatDisplay(char* out, std::size_t size, const char* format, std::initializer_list<FormatArg> args) {
    Writer writer(out, size);
    if (format == nullptr) return writer.finish();
    const FormatArg* next = args.begin();
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            writer.put(*p++);
            continue;
        }
        if (p[1] == '%') {
            writer.put('%');
            p += 2;
            continue;
        }
        const char* start = p++;
        // The longest directive is '%', five flags, three digits, a point, three digits, "ll", the
        // letter and the terminator: 17 bytes.
        char directive[24] = {'%'};
        std::size_t directiveLength = 1;
        int flags = 0;
        // strchr also finds the terminator of its own string, so the end of the format has to be
        // tested separately.
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr && flags < 5) {
            directive[directiveLength++] = *p++;
            ++flags;
        }
        bool valid = readDigits(p, directive, directiveLength);
        if (valid && *p == '.') {
            directive[directiveLength++] = *p++;
            valid = readDigits(p, directive, directiveLength);
        }
        // Length modifiers are dropped: the argument's own type decides.
        while (valid && *p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) ++p;
        const char conversionChar = valid ? *p : '\0';
        const Conversion conversion = classify(conversionChar);
        if (conversion == Conversion::Invalid) {
            // Copy what was read as text and go on after it.
            if (*p == '\0') {
                writer.put(start, static_cast<std::size_t>(p - start));
                break;
            }
            ++p;
            writer.put(start, static_cast<std::size_t>(p - start));
            continue;
        }
        ++p;
        if (next == args.end() || !suits(conversion, next->kind)) {
            writer.put(start, static_cast<std::size_t>(p - start));
            // The unsuitable argument is used up all the same, which keeps later conversions lined
            // up with their own arguments.
            if (next != args.end()) ++next;
            continue;
        }
        char piece[1200];
        int written = 0;
        if (conversion == Conversion::Signed || conversion == Conversion::Unsigned) {
            directive[directiveLength++] = 'l';
            directive[directiveLength++] = 'l';
            directive[directiveLength++] = conversionChar;
            directive[directiveLength] = '\0';
            if (conversion == Conversion::Signed) {
                written = std::snprintf(piece, sizeof piece, directive, next->integerValue);
            } else {
                written = std::snprintf(piece, sizeof piece, directive, static_cast<unsigned long long>(next->integerValue));
            }
            // snprintf returns the length it wanted, which can exceed the buffer: 1e308 with
            // "%.999f" needs 1,309 characters. The smaller of the two keeps the copy inside piece.
            writer.put(piece, written > 0 ? std::min<std::size_t>(static_cast<std::size_t>(written), sizeof piece - 1) : 0);
        } else if (conversion == Conversion::Floating) {
            directive[directiveLength++] = conversionChar;
            directive[directiveLength] = '\0';
            written = std::snprintf(piece, sizeof piece, directive, next->floatingValue);
            writer.put(piece, written > 0 ? std::min<std::size_t>(static_cast<std::size_t>(written), sizeof piece - 1) : 0);
        } else {
            // Texts may be long (a white list of 1,024 characters): pad and cut
            // by hand rather than through a bounded temporary.
            directive[directiveLength] = '\0';
            const char* text = next->textValue;
            std::size_t length = std::strlen(text);
            const char* dot = std::strchr(directive, '.');
            // A precision that cuts the text ends it between two characters.
            if (dot != nullptr) length = utf8_text::utf8Prefix({text, length}, std::strtoul(dot + 1, nullptr, 10));
            std::size_t width = 0;
            bool leftAlign = false;
            const char* q = directive + 1;
            // The flags are skipped first so that strtoul does not read '-' as a sign. In
            // "%-10.3s" it then reads 10 and stops at the point.
            while (*q != '\0' && std::strchr("-+ #0", *q) != nullptr) {
                if (*q == '-') leftAlign = true;
                ++q;
            }
            width = std::strtoul(q, nullptr, 10);
            if (!leftAlign) for (std::size_t i = length; i < width; ++i) writer.put(' ');
            writer.put(text, length);
            if (leftAlign) for (std::size_t i = length; i < width; ++i) writer.put(' ');
        }
        ++next;
    }
    return writer.finish();
}

// Turns "+0.00 dB" into " 0.00 dB" and keeps the length, while "-0.05" retains its sign because a
// 5 follows the zeros.
void blankSignedZeros(char* text) {
    if (text == nullptr) return;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p != '+' && *p != '-') continue;
        const char* q = p + 1;
        while (*q == '0' || *q == '.') ++q;
        if (*q == ' ' || *q == '\0') *p = ' ';
    }
}

// Copies from the first '%' through the next `last`: "Gain|%+.1f dB" with 'f' gives "%+.1f".
// Without that letter the rest of the name is taken, cut at 31 characters, and without a '%' the
// result is empty.
void firstConversion(char (&out)[32], const char* name, char last) {
    out[0] = '\0';
    if (name == nullptr) return;
    const char* start = std::strchr(name, '%');
    if (start == nullptr) return;
    const char* end = std::strchr(start + 1, last);
    std::size_t length = end != nullptr ? static_cast<std::size_t>(end - start) + 1 : std::strlen(start);
    if (length > sizeof out - 1) length = sizeof out - 1;
    std::memcpy(out, start, length);
    out[length] = '\0';
}

// The view points into the name and is valid as long as the name is.
std::string_view labelPart(const char* name) {
    if (name == nullptr) return {};
    const char* bar = std::strchr(name, '|');
    return bar != nullptr ? std::string_view(name, static_cast<std::size_t>(bar - name)) : std::string_view(name);
}

// Steps over the first conversion and returns what follows, without blanks: "Delay|%.3f sec" gives
// "sec".
std::string_view unitPart(const char* name) {
    if (name == nullptr) return {};
    const char* at = std::strchr(name, '%');
    if (at == nullptr) return {};
    ++at;
    while (*at != '\0' && std::strchr("-+ #0123456789.lhLqjzt", *at) != nullptr) ++at;
    if (*at == '\0') return {};
    std::string_view unit(at + 1);
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    while (!unit.empty() && unit.back() == ' ') unit.remove_suffix(1);
    // Another '%' or '|' means that the rest is more than a unit, so nothing is returned; "%.0f
    // %%" has no unit by this rule.
    if (unit.find_first_of("%|") != std::string_view::npos) return {};
    return unit;
}

std::string_view withoutBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Text that does not start with a number reads as 0, and anything after the number is ignored.
double parseNumber(const char* text) {
    if (text == nullptr) return 0.0;
    return strtod_l(text, nullptr, cLocale());
}

// Tells a missing number from a real 0. Trailing text is accepted, so "12 dB" reads as 12; NaN is
// refused, but infinity passes.
std::optional<double> readNumber(const char* text) {
    if (text == nullptr) return std::nullopt;
    char* end = nullptr;
    const double number = strtod_l(text, &end, cLocale());
    if (end == text || std::isnan(number)) return std::nullopt;
    return number;
}

std::int32_t parseInteger(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    std::int64_t magnitude = 0;
    // The negative limit is one larger, 2147483648, and needs 64 bits because it does not fit a
    // 32-bit integer.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        magnitude = magnitude * 10 + (*p++ - '0');
        // Stopping at the limit also keeps the 64-bit sum from overflowing on long runs of digits;
        // "99999999999" ends as 2147483647.
        if (magnitude >= limit) {
            magnitude = limit;
            break;
        }
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

bool hasControlCharacter(const char* text) {
    if (text == nullptr) return false;
    for (const char* c = text; *c != '\0'; ++c) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass for a control
        // character.
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

std::int64_t truncateToInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
    // The lower bound itself fits the type, hence '<' here against '>=' above. Casting a number
    // beyond either bound would be undefined behaviour.
    if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace param_text
