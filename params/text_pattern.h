#pragma once
// A validating pattern for text parameters: an ECMAScript regular expression
// that the whole text must match. An empty pattern admits every text; one that
// does not compile admits none.

#include <memory>
#include <string>
#include <string_view>

class TextPattern {
public:
    explicit TextPattern(std::string_view pattern);
    ~TextPattern();
    TextPattern(const TextPattern&) = delete;
    TextPattern& operator=(const TextPattern&) = delete;

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    bool valid() const { return empty() || compiled_ != nullptr; }
    bool matches(const char* text) const;

private:
    struct Compiled;
    std::string text_;
    std::unique_ptr<Compiled> compiled_;
};
