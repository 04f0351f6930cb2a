/*
 * Prepares the tables that limitFrame reads: the constructor sizes the arrays, then setUp fills
 * the mask, the threshold shape and the release weights. The weights are computed from the shape,
 * so the shape comes first. Mask and shape cover 4F oversampled points, the weights F samples.
 */
#include "player/composite_limiter.h"

#include <cmath>

#include "runtime/instance_config.h"

namespace {

constexpr std::int32_t kProgrammeHighHz = 16'500;
constexpr std::int32_t kSidebandLowHz = 21'500;
constexpr std::int32_t kSidebandHighHz = 54'500;
constexpr std::int32_t kTransitionHz = 150;
// Half the oversampled taper: the modulator's 512-sample window edge at 4×.
constexpr std::uint32_t kTaper = 2048;

}  // namespace

// `frameLength` must be a power of two: limitFrame takes the transform order from its trailing
// zero bits.
CompositeLimiter::CompositeLimiter(std::uint32_t frameLength)
    : frameLength_(frameLength),
      thresholdShape_(platform::alignedArray<float>(std::size_t{4} * frameLength)),
      releaseWeights_(platform::alignedArray<float>(frameLength)),
      programmeMask_(4 * frameLength, 0, kProgrammeHighHz, kTransitionHz),
      frameSpectrum_(platform::alignedArray<float>(std::size_t{4} * frameLength + 32)),
      upComposite_(platform::alignedArray<float>(std::size_t{4} * frameLength + 32)),
      upPilotRds_(platform::alignedArray<float>(std::size_t{4} * frameLength + 32)),
      correction_(platform::alignedArray<float>(std::size_t{4} * frameLength + 32)),
      overshoot_(platform::alignedArray<float>(std::size_t{4} * frameLength + 32)),
      risingPeaks_(platform::alignedArray<float>(std::size_t{4} * frameLength + 32)),
      fallingPeaks_(platform::alignedArray<float>(std::size_t{4} * frameLength + 6)),
      reduction_(platform::alignedArray<float>(frameLength)),
      audioSpectrum_(platform::alignedArray<float>(std::size_t{frameLength} + 32)),
      maskPower_(platform::alignedArray<float>(frameLength / 2)) {}

void CompositeLimiter::setUp(const QuendrixInstanceConfig* config) {
    const std::uint32_t oversampled = 4 * frameLength_;
    // Length and rate both grow fourfold, so bins stay rate / F apart and line up with the frame's
    // short spectrum.
    const std::uint32_t rate4 = 4 * static_cast<std::uint32_t>(config->constants.compositeRate);
    programmeMask_.update(rate4);
    {
        BandMask sidebands(oversampled, kSidebandLowHz, kSidebandHighHz, kTransitionHz);
        sidebands.update(rate4);
        programmeMask_.combine(sidebands);
    }

    float* shape = thresholdShape_.get();
    for (std::uint32_t i = 0; i < oversampled; ++i) shape[i] = 1.0f;
    for (std::uint32_t i = 0; i < kTaper && i < oversampled; ++i) {
        // The half-sample offset keeps the first factor above zero, about 1.5e-7, and the
        // reciprocals below finite.
        const auto v =
            static_cast<float>(0.5 * (1.0 - std::cos((static_cast<double>(i) + 0.5) * 0.0015339807878856412)));
        shape[i] = v;
        shape[oversampled - 1 - i] = v;
    }

    // The third of each group of four oversampled samples stands for its sample.
    float* weights = releaseWeights_.get();
    for (std::uint32_t n = 0; n < frameLength_; ++n) {
        const float s = shape[4 * n + 2];
        // At shape 1 a full reduction needs 6400 samples to fade; at 0.5 the weight is 4, so 1600
        // suffice.
        weights[n] = 1.0f / (s * s);
    }
}
