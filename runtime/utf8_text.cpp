/*
 * Checks, converts, cuts and displays text whose encoding may be wrong. One strict step,
 * utf8Length, decides where a character ends for both isUtf8 and shownInReport, so the two agree
 * on what is malformed. The conversion from Windows-1252 goes byte by byte instead, through a
 * small table and appendUtf8. No state is kept between calls.
 */
#include "runtime/utf8_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace utf8_text {

namespace {

// The length of the well-formed UTF-8 character at `at`, or 0 when none starts there.
std::size_t utf8Length(std::string_view text, std::size_t at) {
    // Plain char may be signed, and a byte such as 0xE9 would then compare as negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // These bounds apply to the second byte alone, where a few lead bytes allow less than 0x80 to
    // 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;         // no overlong form
        if (lead == 0xED) high = 0x9F;        // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;         // no overlong form
        if (lead == 0xF4) high = 0x8F;        // nothing above U+10FFFF
    } else {
        // Stray continuation bytes, the overlong leads 0xC0 and 0xC1, and anything from 0xF5 up.
        return 0;
    }
    // Comes before the reads below: a character cut off by the end of the text counts as
    // malformed.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// Handles codes up to 0xFFFF, enough for the table below. 0x20AC takes the last branch and becomes
// E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Windows-1252 at 0x80 to 0x9F; the bytes it leaves undefined keep their number.
constexpr std::uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

bool isUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8Length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string windows1252ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // From 0xA0 up the byte equals its code point, so 0xE9 becomes C3 A9.
        appendUtf8(out, byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : byte);
    }
    return out;
}

std::size_t utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t end = limit;
    // Back over the continuation bytes of a character that the limit cuts.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

std::string shownInReport(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8Length(text, at);
        if (byte == '\t') {
            out += "\\t";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (length == 0 || byte < 0x20 || byte == 0x7F ||
                   (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0)) {
            // A control byte, a C1 control character or a byte that is no UTF-8.
            const std::size_t shown = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < shown; ++i) {
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[at + i]));
            }
            // After a malformed byte the scan moves on by just one, so a good character right
            // behind it is still shown as itself.
            at += shown;
            continue;
        } else {
            out.append(text.substr(at, length));
        }
        at += length == 0 ? 1 : length;
    }
    return out;
}

}  // namespace utf8_text
