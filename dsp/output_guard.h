#pragma once
// The last word before samples go to a sound card: whatever a source made of
// them (a broken file, a filter, a fault upstream), no sample beyond full
// scale and none that is not a finite number reaches the card. A sample that
// is not finite becomes silence; one beyond +-1.0 is held at full scale.

#include <cmath>
#include <cstddef>

namespace output_guard {

inline float limited(float sample) {
    if (!std::isfinite(sample)) return 0.0f;
    return sample > 1.0f ? 1.0f : (sample < -1.0f ? -1.0f : sample);
}

inline void limit(float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) samples[i] = limited(samples[i]);
}

}  // namespace output_guard
