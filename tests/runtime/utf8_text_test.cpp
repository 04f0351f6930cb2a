// The UTF-8 helpers: which texts are UTF-8, the Windows-1252 code page read as
// UTF-8, cuts between characters, and texts as reports show them.

#include "runtime/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace utf8_text;

TEST(Utf8Text, TellsWellFormedTextsFromBrokenOnes) {
    const struct {
        std::string text;
        bool utf8;
    } cases[] = {
        {"", true},
        {"/srv/audio/M\xC3\xBCsik caf\xC3\xA9 \xE2\x82\xAC.wav", true},
        {"Gr\xC3\xBC\xC3\x9F" "e \xCE\xA9mega \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF, the last character
        {"M\xFCsik", false},               // Windows-1252 / Latin-1
        {"\xC3", false},                   // cut short
        {"\xE2\x82", false},
        {"\xC0\xAF", false},               // overlong "/"
        {"\xE0\x80\xAF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xED\xA0\x80", false},           // a surrogate, as a lone one from a browser becomes
        {"\xF4\x90\x80\x80", false},       // above U+10FFFF
        {"\xBF", false},                   // a continuation byte alone
        {"\xF8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isUtf8(c.text), c.utf8) << c.text;
}

TEST(Utf8Text, ReadsWindows1252AsItsCharacters) {
    EXPECT_EQ(windows1252ToUtf8("/srv/audio/M\xFCsik \x80.wav"), "/srv/audio/M\xC3\xBCsik \xE2\x82\xAC.wav");
    // The printable range 0x80 to 0x9F, the five undefined bytes, and the Latin-1 half above.
    EXPECT_EQ(windows1252ToUtf8("\x8A\x9F\x99\x85\x81\x8D\x8F\x90\x9D\xA0\xFF"),
              "\xC5\xA0\xC5\xB8\xE2\x84\xA2\xE2\x80\xA6\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC2\xA0\xC3\xBF");
    EXPECT_EQ(windows1252ToUtf8("plain"), "plain");
    EXPECT_TRUE(isUtf8(windows1252ToUtf8(std::string("\x80\x81\xFF\x00\x7F", 5))));
}

TEST(Utf8Text, CutsOnlyBetweenCharacters) {
    const std::string text = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1, 2, 3 and 4 bytes
    const std::size_t ends[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
    for (std::size_t limit = 0; limit < std::size(ends); ++limit) EXPECT_EQ(utf8Prefix(text, limit), ends[limit]) << limit;
}

TEST(Utf8Text, ReportsShowControlBytesAndBrokenBytesEscaped) {
    EXPECT_EQ(shownInReport(std::string("Po\x01rt\x7F\t\r\n", 9)), "Po\\x01rt\\x7F\\t\\r\\n");
    EXPECT_EQ(shownInReport("M\xC3\xBCsik \xE2\x82\xAC"), "M\xC3\xBCsik \xE2\x82\xAC");
    EXPECT_EQ(shownInReport("M\xFCsik \xC2\x85"), "M\\xFCsik \\xC2\\x85");  // Latin-1, and a C1 control
    EXPECT_EQ(shownInReport("a\\x01"), "a\\x01");  // what is escaped already stays as it is
}

}  // namespace
