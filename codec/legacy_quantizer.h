#pragma once
// Reconstruction levels of version-0 streams. One rule, driven by the stream's
// bitrate, fills all three tables (channel 0, channel 1, quad channel) at every
// reset: with K = 2^u and u = floor((bitrate - 64) / 64 + 1/2) the levels run
// 0, 1, ..., K in steps of one and then grow by the factor 1 + 1/K, as long as
// they stay at or below 65536:
//
//   bitrate   64-95 96-159 160-223 224-287 288-351 352-415 416-479 480-543 544-576
//   K            1      2      4       8      16      32      64     128     256
//   levels      18     28     48      85     154     280     512     930    1679
//   code width   5      5      6       7       8       9       9      10      11
//
// K is also the turnover point of the version-0 entropy code (the largest
// magnitude with a code of its own) and 2^u the divisor of the channel steps.
// A bitrate below 64 kbit/s has no place in that rule; it is taken as u = 0.

#include <cstdint>

class QuendrixInstanceConfig;

template <int Variant>
struct alignas(64) LegacyQuantizer {
    static_assert(Variant == 1, "only the single-variant quantizer exists");
    static constexpr std::uint32_t kCapacity = 4096;

    explicit LegacyQuantizer(QuendrixInstanceConfig* instanceConfig) noexcept : config(instanceConfig) {}

    QuendrixInstanceConfig* config;     // not owned
    double energyNewWeight = 0.1;       // weight of the newest squared residual in the running energy
    double energyOldWeight = 0.9;       // weight of the previous running energy
    double stepFloor = 0x1p-15;         // smallest step
    alignas(64) double levels[kCapacity] = {};  // magnitude of each absolute code; filled at each reset
    // Levels filled by the last reset. Codes are looked up below it, so a
    // damaged stream never reads a level that was not filled.
    std::uint32_t levelCount = 1;

    // Refills the table for turnover point K; returns the number of levels.
    std::uint32_t fill(std::uint32_t turnover);
    // The level of a code's magnitude, limited to the last filled level.
    double level(std::uint32_t magnitude) const {
        return levels[magnitude < levelCount ? magnitude : levelCount - 1];
    }
};

// u = floor((bitrate - 64) / 64 + 0.5) for a bitrate of 64 kbit/s or more, else 0.
std::uint32_t legacyShift(std::uint32_t bitrateKbps);
// K = 2^u, the turnover point.
inline std::uint32_t legacyTurnover(std::uint32_t bitrateKbps) { return 1u << legacyShift(bitrateKbps); }
// Fills `levels` (room for 4096) by the rule above; returns the count.
std::uint32_t fillLegacyLevels(double* levels, std::uint32_t turnover);
// The smallest b with 2^b >= count.
std::uint32_t legacyCodeWidth(std::uint32_t count);

extern template struct LegacyQuantizer<1>;
