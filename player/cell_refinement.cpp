// The quantisation-cell refinement of the first spectral stage, on the plane's
// quarter-rate view (M = N/4 samples, four times the plane's level).

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/real_fft.h"
#include "player/band_limit_stage.h"
#include "player/spectral_gain_kernel.h"
#include "runtime/cpu_probe.h"
#include "runtime/instance_config.h"

namespace {

using platform::RealFft;

constexpr int kPasses = 5;
constexpr const char* kSlowPathNotice =
    "morebits1ch_filter::XCODEPATH choosing non-optimized code path. CPU load will be high.";
constexpr std::int32_t kAlertMessage = 3;

// ⌊M·fraction + 0.5⌋ in single precision: a band edge in quarter-rate bins.
std::uint32_t edgeBin(std::uint32_t m, float fraction) {
    return static_cast<std::uint32_t>(static_cast<float>(m) * fraction + 0.5f);
}

// A squared magnitude below the smallest normal float counts as silence.
float magnitude(const float* bin) {
    const float power = bin[0] * bin[0] + bin[1] * bin[1];
    return power < std::numeric_limits<float>::min() ? 0.0f : std::sqrt(power);
}

}  // namespace

void SpectralGainStage::refine(float* plane, float* intervals, float thresholdScale, float cellScale,
                               float floorSlope) {
    const int shortOrder = fftOrder_ - 2;
    const std::uint32_t m = (1u << fftOrder_) / 4;
    void* work = fftWork_.get();
    float* spectrum = planeSpectrum_.get();
    float* projected = projectedFrame_.get();

    RealFft::forward(fftOrder_, intervals, work);
    // The shorter inverses read bins 0 … N/8 only: decimation by four in the
    // frequency domain. Floats M + 2 and up of `plane` keep the entry spectrum.
    RealFft::inverse(shortOrder, plane, work);
    RealFft::inverse(shortOrder, intervals, work);
    RealFft::forwardTo(shortOrder, plane, spectrum, work);

    // A smooth cut between 17/48 and 18/48 of the quarter rate (17 and 18 kHz
    // at 192 kHz), nothing above.
    const std::uint32_t lo = edgeBin(m, 0.35416666f);
    const std::uint32_t hi = edgeBin(m, 0.375f);
    if (lo < hi) {
        const float step = 1.0f / static_cast<float>(hi - lo + 1);
        for (std::uint32_t j = 0; j < hi - lo; ++j) {
            const float w = 1.0f - static_cast<float>(j + 1) * step;
            spectrum[2 * (lo + j)] *= w;
            spectrum[2 * (lo + j) + 1] *= w;
        }
    }
    if (2 * hi <= m) std::fill(spectrum + 2 * hi, spectrum + m + 1, 0.0f);
    // s, the cells' centres; `spectrum` keeps the tapered spectrum.
    RealFft::inverseTo(shortOrder, spectrum, plane, work);
    const float* centre = plane;

    // How much weighted 6 … 16 kHz content there is against 0.4 … 4 kHz.
    const std::uint32_t b1 = edgeBin(m, 1.0f / 120.0f), b2 = edgeBin(m, 1.0f / 12.0f);
    const std::uint32_t b3 = edgeBin(m, 0.125f), b4 = edgeBin(m, 1.0f / 3.0f);
    float lowLevel = 1.0f;
    for (std::uint32_t k = b1; k < b2; ++k) lowLevel += magnitude(spectrum + 2 * k);
    float highLevel = 1.0f;
    if (b3 < b4) {
        const auto width = static_cast<float>(b4 - b3);
        for (std::uint32_t j = 0; j < b4 - b3; ++j) {
            highLevel += (static_cast<float>(j + 1) / width) * magnitude(spectrum + 2 * (b3 + j));
        }
    }

    float energy = 0.0f;
    for (std::uint32_t i = 0; i < m; ++i) {
        const float q = std::max(0.0f, intervals[i]);
        intervals[i] = q;
        energy += q * q;
    }
    const float halfWidth = 0.4f * cellScale;

    const float ratio = (highLevel / lowLevel) * 1.1f;
    const float tilt = std::max(0.0f, ratio - 1.0f) / 3.0f;
    const float boost = std::min(1.0f, tilt) * 0.25f + 1.0f;
    const float rms = std::sqrt(energy / static_cast<float>(m));
    const float threshold = (12.0f * thresholdScale) * boost * rms;
    const float slope = floorSlope + 1.0f;
    const float knee = ((threshold + threshold) * slope - threshold) / slope;

    float* estimate = refineSpectrum_.get();
    float scale = 1.0f;
    for (int pass = 0; pass < kPasses; ++pass) {
        shrink(threshold * scale, knee, slope, m, pass);
        scale *= 0.5f;
        RealFft::inverse(shortOrder, estimate, work);
        for (std::uint32_t i = 0; i < m; ++i) {
            const float reach = halfWidth * intervals[i];
            projected[i] = std::max(centre[i] - reach, std::min(centre[i] + reach, estimate[i]));
        }
        if (pass + 1 < kPasses) RealFft::forwardTo(shortOrder, projected, estimate, work);
    }

    // Back on the plane spectrum's scale: the shorter forward undoes the
    // shorter inverse of the way in.
    std::copy(projected, projected + m, plane);
    RealFft::forward(shortOrder, plane, work);
}

void SpectralGainStage::shrink(float threshold, float knee, float slope, std::uint32_t length, int pass) {
    float* estimate = refineSpectrum_.get();
    float* floors = planeSpectrum_.get();
    if (useAvx2Kernels()) {
        spectral_gain::shrinkAvx2(threshold, knee, slope, estimate, length, pass, floors);
        return;
    }
    if (!useSse2Kernels() && pass == 0 && !slowPathNoticed_) {
        slowPathNoticed_ = true;
        // Only a processor without any vector unit the probe knows gets here.
        postStatusMessage(config_->statusMessages, kAlertMessage, kSlowPathNotice);
        config_->logger.critical(kSlowPathNotice);
    }
    spectral_gain::shrinkPortable(threshold, knee, slope, estimate, length, pass, floors);
}
