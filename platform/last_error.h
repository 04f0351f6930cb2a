#pragma once
// The process's last-error text: one short text that a failure during start-up
// or in a thread overwrites with its message. Nothing reads it on the normal
// path; it is kept for the crash report. Writing it cannot fail and stops
// nothing.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Room for 1,023 characters and the terminating zero.
inline constexpr std::size_t kLastErrorCapacity = 1024;

// Replaces the text; a longer text is cut at 1,023 characters.
void setLastErrorText(std::string_view text) noexcept;

// A copy of the present text (empty until something fails).
std::string lastErrorText();

}  // namespace platform
