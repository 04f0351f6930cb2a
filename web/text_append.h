#pragma once
// Appends formatted text to a page or script under construction.

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <utility>

namespace Web {

template <typename... Args>
void put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

}  // namespace Web
