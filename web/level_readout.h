#pragma once
// The level read-out of a wave display for the JSON protocol: the peak
// magnitude of the 1,024 history samples that end 256 samples before the
// history's display position, as a fraction of full scale and in decibels.

#include <cstdint>

class DisplayHistory;

namespace web {

inline constexpr std::int32_t kLevelWindow = 1024;
inline constexpr std::int32_t kLevelLag = 256;

// Peak in history units (full scale 32,768); reads through `column`'s pin, so
// a growing history cannot free the samples being read. 0 while the history
// is switching rings.
float peakLevel(DisplayHistory& history, int column);

struct Level {
    float value = 0.0f;    // peak / 32,768
    float decibels = 0.0f; // 20 log10(value), floored at -120 dB
};

Level levelOf(float peak);

}  // namespace web
