/*
 * Builds the RDS shaping gains per frequency bin, a cosine falling from 1 at 0 Hz to zero at 2375
 * Hz, with each gain stored twice.
 */
#include "player/rds_shaping_filter.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kRdsBitRate = 1187.5f;
constexpr float kRdsBandEdgeHz = 2375.0f;  // twice the bit rate: the response's first zero
constexpr float kQuarterPi = 0.78539816339744831f;

}  // namespace

RdsShapingFilter::RdsShapingFilter(int fftOrder, std::uint32_t rate)
    : shape_(platform::alignedArray<float>((std::size_t{1} << fftOrder) + 2)), fftOrder_(fftOrder) {
    const std::uint32_t n = 1u << fftOrder;
    const float binHz = static_cast<float>(rate) / static_cast<float>(n);
    // At 192 kHz and order 13 a bin is 23.4375 Hz wide, so 102 bins are filled, the last at about
    // 2367 Hz.
    const auto bins = static_cast<std::uint32_t>(std::ceil(kRdsBandEdgeHz / binHz));
    passBins_ = std::min(bins, n / 2 + 1);
    float* s = shape_.get();
    for (std::uint32_t k = 0; k < passBins_; ++k) {
        const float v = std::max(0.0f, std::cos(kQuarterPi * (static_cast<float>(k) * binHz / kRdsBitRate)));
        s[2 * k] = v;
        s[2 * k + 1] = v;
    }
}
