// The quantisation-cell refinement of the first spectral stage, on the plane's
// quarter-rate view (M = N/4 samples, four times the plane's level).

#include <algorithm>
#include <cmath>

#include "platform/real_fft.h"
#include "player/band_limit_stage.h"
#include "dsp/band_gain_kernel.h"
#include "runtime/cpu_probe.h"
#include "runtime/instance_config.h"

namespace {

using platform::RealFft;

constexpr int kPasses = 5;
constexpr const char* kSlowPathNotice =
    "morebits1ch_filter::XCODEPATH choosing non-optimized code path. CPU load will be high.";
constexpr std::int32_t kAlertMessage = 3;

}  // namespace

void SpectralGainStage::refine(float* plane, float* intervals, float thresholdScale, float cellScale,
                               float floorSlope) {
    const int shortOrder = fftOrder_ - 2;
    const std::uint32_t m = (1u << fftOrder_) / 4;
    void* work = fftWork_.get();
    float* spectrum = planeSpectrum_.get();
    float* projected = projectedFrame_.get();

    RealFft::forward(fftOrder_, intervals, work);
    // The shorter inverse reads bins 0 … N/8 only: decimation by four in the
    // frequency domain. Floats M + 2 and up of `plane` keep the entry spectrum.
    RealFft::inverse(shortOrder, intervals, work);
    // The quarter-rate frame's own spectrum is those same bins, with nothing
    // in the imaginary parts of its zero-frequency and half-rate bins: taken
    // as they stand rather than through an inverse and a forward transform,
    // which would return them to within rounding.
    std::copy(plane, plane + m + 2, spectrum);
    spectrum[1] = 0.0f;
    spectrum[m + 1] = 0.0f;

    // A smooth cut between 17/48 and 18/48 of the quarter rate (17 and 18 kHz
    // at 192 kHz), nothing above.
    const std::uint32_t lo = spectral_gain::edgeBin(m, 0.35416666f);
    const std::uint32_t hi = spectral_gain::edgeBin(m, 0.375f);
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

    // Bright programme (much 6 … 16 kHz against 0.4 … 4 kHz) gets a
    // threshold up to a quarter higher.
    const spectral_gain::BandLevels levels = spectral_gain::bandLevels(spectrum, m);

    float energy = 0.0f;
    for (std::uint32_t i = 0; i < m; ++i) {
        const float q = std::max(0.0f, intervals[i]);
        intervals[i] = q;
        energy += q * q;
    }
    const float halfWidth = 0.4f * cellScale;

    const float ratio = (levels.high / levels.low) * 1.1f;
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
    // Only a processor without any vector unit the probe knows runs the portable form.
    if (!useAvx2Kernels() && !useSse2Kernels() && pass == 0 && !slowPathNoticed_) {
        slowPathNoticed_ = true;
        postStatusMessage(config_->statusMessages, kAlertMessage, kSlowPathNotice);
        config_->logger.critical(kSlowPathNotice);
    }
    spectral_gain::shrink(threshold, knee, slope, refineSpectrum_.get(), length, pass, planeSpectrum_.get());
}
