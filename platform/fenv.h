#pragma once
// Floating-point environment of a thread. The process thread runs with
// flush-to-zero; every other thread starts from the default environment, so
// that signal processing gives the same results on whichever thread it runs.

#include <cstdint>

namespace platform {

// The SSE control and status register's power-on value: all exceptions masked,
// round to nearest, no flush-to-zero, no denormals-are-zero.
inline constexpr std::uint32_t kDefaultSseControl = 0x1F80;
inline constexpr std::uint32_t kFlushToZeroBit = 0x8000;
inline constexpr std::uint32_t kDenormalsAreZeroBit = 0x0040;

// Sets flush-to-zero for the calling thread only; denormals-are-zero stays as it is.
// Does nothing on processors without an SSE control register.
void setFlushToZero();

// Puts the calling thread back to the default floating-point environment
// (rounding, exception masks and, on x86, the SSE control register 0x1F80).
// A new thread inherits its creator's environment on this system, so thread
// start calls this before the thread's body runs.
void resetFloatEnvironment();

// The calling thread's SSE control and status register, or 0 where there is none.
std::uint32_t sseControlStatus();

}  // namespace platform
