/*
 * Computes the rising half of a cosine-sum window and multiplies it onto a frame from both ends at
 * once. A new order sets the geometry first, since the last index and the taper length are derived
 * from fftSize.
 */
#include "dsp/blackman_harris.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kA0 = 0.3635819;
constexpr double kA1 = 0.4891775;
constexpr double kA2 = 0.1365995;
constexpr double kA3 = 0.0106411;
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kFourPi = 12.5663706143591729538f;
constexpr float kSixPi = 18.8495559215387594308f;

}  // namespace

BlackmanHarris::BlackmanHarris() {
    taperShift_ = 0;
    fftOrder = -1;  // so that the first setOrder builds everything
    setOrder(kInitialOrder);
}

void BlackmanHarris::setOrder(std::int32_t order) {
    order = std::clamp(order, std::int32_t{0}, kMaxOrder);
    if (order == fftOrder) {
        return;
    }
    setGeometry(order);
    lastIndex_ = fftSize - 1;
    // Order 13 gives 4096 entries, within kTableCapacity; order 0 gives none, and applyTo then
    // leaves the frame as it is.
    taperLength_ = (fftSize / 2) >> taperShift_;
    if (taperLength_ > 0) {
        computeWindow();
    }
}

void BlackmanHarris::computeWindow() {
    const float length = static_cast<float>(taperLength_);
    for (std::int32_t i = 0; i < taperLength_; ++i) {
        // The taper spans half a cycle, so t stays below 0.5: entry 512 of 1024 has t = 0.25 and
        // weight kA0 - kA2, about 0.227.
        const float t = (static_cast<float>(i) / length) * 0.5f;
        const double c1 = std::cos(t * kTwoPi);
        const double c2 = std::cos(t * kFourPi);
        const double c3 = std::cos(t * kSixPi);
        window_[i] = static_cast<float>(kA0 - kA1 * c1 + kA2 * c2 - kA3 * c3);
    }
}

void BlackmanHarris::applyTo(float* frame) const {
    for (std::int32_t j = 0; j < taperLength_; ++j) {
        frame[j] *= window_[j];
        frame[lastIndex_ - j] *= window_[j];
    }
}
