/*
 * Both public filters share one path: forward transform, optional refinement, mask, inverse
 * transform, all in place on the caller's plane. They differ only in how often the mask weights
 * the spectrum. Work area and scratch belong to the stage, so concurrent calls on one stage would
 * overwrite each other.
 */
#include "player/band_limit_stage.h"

#include <cstddef>

#include "platform/real_fft.h"
#include "runtime/instance_config.h"

namespace {

// Order 12 gives 4096 / 4 + 32 = 1056 floats, of which the quarter-rate spectrum fills 1026.
std::size_t refineArrayLength(int fftOrder) { return (std::size_t{1} << fftOrder) / 4 + 32; }

}  // namespace

SpectralGainStage::SpectralGainStage(QuendrixInstanceConfig* config, int fftOrder)
    : config_(config),
      fftOrder_(fftOrder),
      mask_(1u << fftOrder, 0, kHighHz, kTransitionHz),
      planeSpectrum_(platform::alignedArray<float>(refineArrayLength(fftOrder))),
      refineSpectrum_(platform::alignedArray<float>(refineArrayLength(fftOrder))),
      projectedFrame_(platform::alignedArray<float>(refineArrayLength(fftOrder))) {
    // The rate is read here, once, so `config` must hold it before construction.
    mask_.update(static_cast<std::uint32_t>(config_->constants.compositeRate));
}

void SpectralGainStage::filterPlane(float* plane, float* intervals, float thresholdScale, float cellScale,
                                    float floorSlope) {
    filter(plane, intervals, thresholdScale, cellScale, floorSlope, 1);
}

void SpectralGainStage::filterPlaneTwice(float* plane, float* intervals, float thresholdScale, float cellScale,
                                         float floorSlope) {
    // Two passes square each weight: 0.5 in the transition becomes 0.25.
    filter(plane, intervals, thresholdScale, cellScale, floorSlope, 2);
}

void SpectralGainStage::filter(float* plane, float* intervals, float thresholdScale, float cellScale,
                               float floorSlope, int bandLimits) {
    using platform::RealFft;
    void* work = fftWork_.get();
    RealFft::forward(fftOrder_, plane, work);
    if (intervals != nullptr) refine(plane, intervals, thresholdScale, cellScale, floorSlope);
    // At the composite rate the mask clears everything from below float
    // M + 2 on, so after a refinement nothing of the entry spectrum survives.
    for (int pass = 0; pass < bandLimits; ++pass) mask_.apply(plane);
    RealFft::inverse(fftOrder_, plane, work);
}
