#pragma once
// Texts inside the decoder are UTF-8: what Linux file names, JSON and the
// browsers use. These helpers check texts from outside, read the code page the
// Windows version wrote its files in, cut texts between two characters and
// show texts in reports.

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8_text {

// Whether a text is well-formed UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF, no sequence cut short).
bool isUtf8(std::string_view text);
// A text of the Windows-1252 code page as UTF-8. The five bytes that code page
// leaves undefined become the control characters of the same number, as
// Windows reads them.
std::string windows1252ToUtf8(std::string_view text);
// The length of the longest beginning of a UTF-8 text that holds at most
// `limit` bytes and ends between two characters.
std::size_t utf8Prefix(std::string_view text, std::size_t limit);
// A text for a report: control characters and bytes that are no UTF-8 are
// shown as \xNN (a tab, CR and LF as \t, \r, \n), so a report stays on its
// line and says what the text holds.
std::string shownInReport(std::string_view text);

}  // namespace utf8_text
