// GCC 12 reports the library's own regex automaton as possibly uninitialised in
// sanitizer builds; the regular-expression code lives alone in this file so that
// the false report can be silenced here without hiding anything else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <functional>
#include <regex>

#include "params/text_pattern.h"

struct TextPattern::Compiled {
    std::regex expression;
};

TextPattern::TextPattern(std::string_view pattern) : text_(pattern) {
    if (text_.empty()) return;
    try {
        compiled_ = std::make_unique<Compiled>(Compiled{std::regex(text_, std::regex::ECMAScript)});
    } catch (const std::regex_error&) {
        compiled_.reset();
    }
}

TextPattern::~TextPattern() = default;

bool TextPattern::matches(const char* text) const {
    if (empty()) return true;
    if (compiled_ == nullptr) return false;
    return std::regex_match(text != nullptr ? text : "", compiled_->expression);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
