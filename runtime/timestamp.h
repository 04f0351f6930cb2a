#pragma once
// Positions on the 192 kHz composite timeline. A `Timestamp` counts samples in
// 64 bits; the wire carries only its low 32 bits, which wrap after about 6.2
// hours. Every comparison of positions that may straddle that wrap goes through
// the helpers here. The ordering ones work on the 32-bit circle: two positions
// less than 2^31 samples apart (far more than the 1,728,000-sample receive
// window) are ordered correctly whether they come as full 64-bit counts or as
// wire values. Range tests on full positions use 64 bits.

#include <cstdint>

using Timestamp = std::uint64_t;

namespace timestamp {

// Samples of the composite timeline per second.
inline constexpr std::uint32_t kCompositeRate = 192'000;

// Positions closer than this (9 s of composite) are always ordered correctly.
inline constexpr std::uint32_t kOrderWindow = 1'728'000;

constexpr std::uint32_t low32(Timestamp t) { return static_cast<std::uint32_t>(t); }

// a - b on the 32-bit circle: positive when a lies after b.
constexpr std::int32_t difference(Timestamp a, Timestamp b) {
    return static_cast<std::int32_t>(low32(a) - low32(b));
}

constexpr bool isBefore(Timestamp a, Timestamp b) { return difference(a, b) < 0; }
constexpr bool isAfter(Timestamp a, Timestamp b) { return difference(a, b) > 0; }

// True when a and b lie within the window in which their order is guaranteed.
constexpr bool withinOrderWindow(Timestamp a, Timestamp b) {
    const std::int64_t d = difference(a, b);
    return d <= kOrderWindow && d >= -static_cast<std::int64_t>(kOrderWindow);
}

// The order of 32-bit counters held with a zero upper half, as the playout
// path keeps them: within the order window a position just after the 32-bit
// wrap is later than one just before it; further apart, or anywhere else, the
// plain numbers decide. Equal positions are never later than each other.
constexpr bool isLaterNearWrap(Timestamp a, Timestamp b) {
    constexpr Timestamp kBeforeWrap = (Timestamp{1} << 32) - kOrderWindow;
    if (withinOrderWindow(a, b)) {
        if (a <= kOrderWindow && b >= kBeforeWrap) return true;
        if (a >= kBeforeWrap && b <= kOrderWindow) return false;
    }
    return a > b;
}

// x lies in the closed stretch of full positions from `from` to `end`. Full
// positions never wrap in the life of a process, so they compare as 64-bit
// numbers: a stretch hours old never matches a position 2^32 samples later.
// A stretch whose end lies before its start covers both ends of the range.
constexpr bool inClosedRange(Timestamp x, Timestamp from, Timestamp end) {
    return from <= end ? (x >= from && x <= end) : (x >= from || x <= end);
}

// The same on the 32-bit circle, for wire values: walking forwards from `from`.
constexpr bool inClosedRangeOnWire(Timestamp x, Timestamp from, Timestamp end) {
    return static_cast<std::uint32_t>(low32(x) - low32(from)) <= static_cast<std::uint32_t>(low32(end) - low32(from));
}

// The full position whose low 32 bits are `wire` and which lies nearest to
// `reference` (within 2^31 samples either way).
constexpr Timestamp extend(std::uint32_t wire, Timestamp reference) {
    const std::int64_t delta = static_cast<std::int32_t>(wire - low32(reference));
    return static_cast<Timestamp>(static_cast<std::int64_t>(reference) + delta);
}

}  // namespace timestamp
