/*
 * Builds a table of per-bin gains for one band and multiplies packed spectra by it. A build has to
 * come before a useful apply: until then the three indices are 0 and apply clears entries 0 to N.
 * A build for a new rate starts again from the mask's own band, so whatever combine merged in is
 * gone and must be merged again.
 */
#include "dsp/band_mask.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// The first value below this is still stored; every bin beyond it is 0.
constexpr float kCutBelow = 0x1p-19f;

std::int32_t roundUpTo8(std::int32_t v) { return (v + 7) & ~7; }
std::int32_t roundDownTo8(std::int32_t v) { return v & ~7; }

}  // namespace

BandMask::BandMask(std::uint32_t length, std::int32_t lowHz, std::int32_t highHz, std::int32_t transitionHz)
    : length_(length),
      lowHz_(lowHz),
      highHz_(highHz),
      transitionHz_(transitionHz),
      gains_(platform::alignedArray<float>(std::size_t{length} + 2)) {
    if (length == 0 || length % 8 != 0) throw std::invalid_argument("band mask length");
}

void BandMask::update(std::uint32_t rate) {
    if (rate == builtForRate_ || rate == 0) return;
    build(rate);
}

void BandMask::build(std::uint32_t rate) {
    const auto n = static_cast<std::int32_t>(length_);
    float* g = gains_.get();
    builtForRate_ = rate;
    std::fill(g, g + n + 1, 1.0f);

    const float binHz = static_cast<float>(rate) * (1.0f / static_cast<float>(length_));
    const auto loBin = static_cast<std::int32_t>(std::floor(static_cast<float>(lowHz_) / binHz));
    const auto hiBin = static_cast<std::int32_t>(std::ceil(static_cast<float>(highHz_) / binHz));
    // Bins loBin and hiBin still carry 1.0, so the stretch is rounded inward from floats 2·loBin
    // and 2·hiBin + 2. With N = 4096, 192 kHz and an upper edge of 15 kHz a bin is 46.875 Hz,
    // hiBin is 320 and passEnd_ becomes 640.
    passBegin_ = roundUpTo8(2 * loBin);
    passEnd_ = roundDownTo8(2 * hiBin + 2);

    // x^2.5 as √x·x·x in double, rounded once.
    const float w = std::max(static_cast<float>(transitionHz_), binHz) / binHz;
    const float x = 1.0f - 1.0f / w;
    const double xd = x;
    // A transition of one bin or less makes x 0 and the factor 0.25; one of four bins gives
    // 0.75^2.5, about 0.49.
    factor_ = std::max(0.25f, static_cast<float>(std::sqrt(xd) * xd * xd));

    std::int32_t z = n;
    if (2 * hiBin <= n) {
        float gain = 1.0f;
        for (std::int32_t k = hiBin; k <= n / 2; ++k) {
            g[2 * k] = gain;
            g[2 * k + 1] = gain;
            if (gain < kCutBelow) {
                gain = 0.0f;
                z = std::min(z, 2 * k);
            }
            gain *= factor_;
        }
    }
    zeroFrom_ = roundUpTo8(z);

    if (loBin >= 2) {
        float gain = 1.0f;
        for (std::int32_t k = loBin; k >= 0; --k) {
            g[2 * k] = gain;
            g[2 * k + 1] = gain;
            if (gain < kCutBelow) gain = 0.0f;
            gain *= factor_;
        }
        g[0] = gain;  // one step below bin 0
    }
}

void BandMask::combine(const BandMask& other) {
    if (other.length_ != length_) throw std::invalid_argument("band masks of different lengths");
    float* g = gains_.get();
    const float* o = other.gains_.get();
    for (std::uint32_t j = 0; j <= length_; ++j) g[j] = std::max(g[j], o[j]);
    // The skipped stretch shrinks to what lies inside the band that starts lower, because the gap
    // between two bands must still be multiplied: [8, 640) and [800, 960) give [8, 640).
    passBegin_ = std::min(passBegin_, other.passBegin_);
    passEnd_ = std::max(std::min(passEnd_, other.passEnd_), passBegin_);
    zeroFrom_ = std::max(zeroFrom_, other.zeroFrom_);
}

void BandMask::apply(float* s) const {
    const float* g = gains_.get();
    const auto n = static_cast<std::int32_t>(length_);
    for (std::int32_t j = 0; j <= passBegin_; ++j) s[j] *= g[j];
    if (passEnd_ <= zeroFrom_) {
        for (std::int32_t j = passEnd_; j <= zeroFrom_; ++j) s[j] *= g[j];
    }
    if (zeroFrom_ <= n) std::fill(s + zeroFrom_, s + n + 1, 0.0f);
}
