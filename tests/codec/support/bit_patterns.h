#pragma once
// The bit patterns of floating-point numbers, for comparisons that must hold
// bit for bit.

#include <bit>
#include <cstdint>

namespace codectest {

inline std::uint32_t bitsOf(float x) { return std::bit_cast<std::uint32_t>(x); }
inline std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

}  // namespace codectest
