#pragma once
// The magnitude of a quantiser code, exact for every code (the most negative
// one included, whose negation would overflow an int32).

#include <cstdint>

constexpr std::uint32_t magnitudeOf(std::int32_t code) {
    return code < 0 ? 0u - static_cast<std::uint32_t>(code) : static_cast<std::uint32_t>(code);
}
