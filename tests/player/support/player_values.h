#pragma once
// Values several modulator tests share: a full turn in radians, and the line
// the modulator logs when it drops its state because a buffer is too full.

#include <cmath>
#include <string>

namespace playertest {

constexpr double kTwoPi = 2.0 * M_PI;
inline const std::string kOverflow = "One or more modulator buffers too full... resetting state";

}  // namespace playertest
