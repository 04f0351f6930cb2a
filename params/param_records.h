#pragma once
// Fixed-size records that describe a parameter to its constructor: the display
// names, the settings-file section and key, and the short code. They are copied
// whole into the parameter, so a declaration table can hold them by value.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// Browser views: 31 columns, 0 to 30. Every parameter keeps one more change
// column (31) that only the settings walks read, so that a walk and a browser
// view never consume each other's marks.
inline constexpr int kClientColumns = 31;
inline constexpr int kWalkColumn = 31;
inline constexpr int kChangeColumns = 32;

inline constexpr std::size_t kRecordTextLength = 100;  // characters kept of a name, section or key
inline constexpr std::size_t kShortCodeLength = 8;
inline constexpr int kMaxDisplayNames = 4;

// A settings-file section or key: a primary text and an alternative that wins
// when it is not empty.
struct TextRecord {
    std::int32_t count = 0;
    char primary[kRecordTextLength + 1] = {};
    char alternative[kRecordTextLength + 1] = {};

    const char* effective() const { return alternative[0] != '\0' ? alternative : primary; }
};

// Alternative wordings of a parameter's label, longest first; each is a label, a
// '|' and a printf-style display format, such as "Delay|%.3f sec".
struct NameList {
    std::int32_t count = 0;
    char names[kMaxDisplayNames][kRecordTextLength + 1] = {};
};

struct ShortCode {
    char text[18] = {};
};

// Null or missing texts give an empty record; every text is cut at 100 characters.
TextRecord makeTextRecord(const char* text);
// Up to three names; the count is the position of the last name given.
NameList makeNameList(const char* name1, const char* name2 = nullptr, const char* name3 = nullptr);
ShortCode makeShortCode(const char* code);

// Copies at most `limit` characters of `source` (null: nothing) and terminates;
// `target` has room for limit + 1 bytes.
void copyBounded(char* target, const char* source, std::size_t limit);
