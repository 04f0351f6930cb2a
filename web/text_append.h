#pragma once
// Appends formatted text to a page or script under construction.

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace web {

template <typename... Args>
void put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// The character reference that stands for `c` in HTML text and attribute
// values ("&", "<", ">" and both quotes), or empty where `c` stands for itself.
constexpr std::string_view htmlReference(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&#34;";
        case '\'': return "&#39;";
        default: return {};
    }
}

// A text placed into HTML as it is.
inline void appendHtmlText(std::string& out, std::string_view text) {
    for (char c : text) {
        const std::string_view reference = htmlReference(c);
        if (reference.empty()) {
            out += c;
        } else {
            out += reference;
        }
    }
}

}  // namespace web
