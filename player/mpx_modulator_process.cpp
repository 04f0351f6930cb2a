// The frame step of MPXModulator: one frame of N samples from the input
// buffers to H finished composite samples and their pilot phases. In order:
// analysis window on the planes, band filter (with the quantisation-cell
// refinement on Quendrix+ streams), level restore, RDS shaping, pilot envelope,
// composite sum, limiter, drop-off correction, the guard against samples that
// are not numbers, synthesis window and overlap-add.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "player/composite_mix.h"
#include "player/mpx_modulator.h"
#include "runtime/instance_config.h"

namespace {

// The refinement's threshold scale, cell scale and floor slope.
constexpr float kThresholdScale = 0.9f;
constexpr float kCellScale = 0.78f;
constexpr float kFloorSlope = 0.38f;
// The drop-off correction's setting ranges over 0 … 5 µs; anything else is a
// damaged value, not a sound card.
constexpr float kLargestDropOffRc = 5.0f;

enum Plane { kChannel0 = 0, kChannel1 = 1, kQuad = 2, kIntervals0 = 3, kIntervals1 = 4 };

bool allFinite(const float* x, std::uint32_t n) {
    // Accumulated without a branch per sample, in an integer so that the loop
    // stays a vector loop; a NaN fails the comparison.
    std::uint32_t notFinite = 0;
    for (std::uint32_t i = 0; i < n; ++i) notFinite |= std::fabs(x[i]) <= 3.40282347e+38f ? 0u : 1u;
    return notFinite == 0;
}

}  // namespace

bool MPXModulator::process(float limitLevel) {
    const std::uint32_t n = geometry_.frame;
    const std::uint32_t h = geometry_.hop;
    const std::uint32_t crossFade = windowTables_.crossFade();
    if (rdsInputBuffer_.available() < n || pilot38ShiftedBuffer_.available() < n) return false;

    if (mpxOutputBuffer_.available() + n > Buffer::capacity() ||
        phaseOutputBuffer_.available() + h > Buffer::capacity()) {
        // Dropping the composite alone would leave the phases and every later
        // timestamp H samples apart from it: start over instead.
        config_->logger.warning("One or more modulator buffers too full... resetting state");
        reset(expectedTimestamp_);
        return false;
    }

    const auto compositeRate = static_cast<std::uint32_t>(config_->constants.compositeRate);
    const auto codecRate = static_cast<std::uint32_t>(config_->constants.codecRate);
    const float ratio = static_cast<float>(codecRate == 0 ? 1u : compositeRate / codecRate);

    const std::size_t stride = n + kFramePadding;
    pilot19Buffer_.read(pilot19Frame_.get(), n, h);
    pilot38Buffer_.read(pilot38Frame_.get(), n, h);
    pilot57Buffer_.read(pilot57Frame_.get(), n, h);
    pilot38ShiftedBuffer_.read(pilot38ShiftedFrame_.get(), n, h);
    pilotPhaseBuffer_.read(phaseFrame_.get(), h, h);
    rdsInputBuffer_.read(rdsFrame_.get(), n, h);
    mpxAudioFrameInputBuffer_.read(framePlanes_.get(), stride, n, h);

    const float* analysis = windowTables_.analysisWindow();
    float* planes = framePlanes_.get();
    for (int p = 0; p < kSamplePlaneCount; ++p) composite_mix::applyEdges(planes + p * stride, analysis, n, crossFade);

    const bool plusStream = config_->plusMode.load(std::memory_order_relaxed);
    filterPlanes(plusStream);
    // The decoded planes hold one sample every `ratio` positions and zeros
    // between; the band filter kept 1/ratio of their level.
    for (int p = kChannel0; p <= kQuad; ++p) {
        float* plane = planes + p * stride;
        for (std::uint32_t i = 0; i < n; ++i) plane[i] *= ratio;
    }

    composite_mix::shapeRds(rdsFrame_.get(), windowTables_, rdsShaping_);
    composite_mix::applyEdges(pilot19Frame_.get(), analysis, n, crossFade);
    const bool pilotOn = pilot_.pilotOn;
    composite_mix::fillPilotEnvelope(pilotEnvelopeFrame_.get(), n, pilotOn, pilot_.pilotWasOn,
                                     pilot_.pilotLevel.load(std::memory_order_relaxed));
    composite_mix::mix(composite_mix::Frame{.channel0 = planes + kChannel0 * stride,
                                            .channel1 = planes + kChannel1 * stride,
                                            .quad = planes + kQuad * stride,
                                            .pilot19 = pilot19Frame_.get(),
                                            .pilot38 = pilot38Frame_.get(),
                                            .pilot38Shifted = pilot38ShiftedFrame_.get(),
                                            .pilot57 = pilot57Frame_.get(),
                                            .pilotEnvelope = pilotEnvelopeFrame_.get(),
                                            .rds = rdsFrame_.get(),
                                            .composite = compositeFrame_.get()},
                       n);
    pilot_.pilotWasOn = pilotOn;

    compositeLimiter_.limitFrame(compositeFrame_.get(), rdsFrame_.get(), limitLevel, plusStream);
    correctDropOff();
    replaceNonFiniteFrame();

    composite_mix::applyEdges(compositeFrame_.get(), windowTables_.synthesisWindow(), n, crossFade);
    mpxOutputBuffer_.overlapWrite(compositeFrame_.get(), n, h);
    phaseOutputBuffer_.write(phaseFrame_.get(), h);
    return true;
}

void MPXModulator::filterPlanes(bool plusStream) {
    const std::size_t stride = geometry_.frame + kFramePadding;
    float* planes = framePlanes_.get();
    auto plane = [&](int p) { return planes + p * stride; };
    if (plusStream) {
        // Channel 1 first; the interval planes are used up as scratch. Every
        // plane is band-limited twice, the refined channels after their
        // refinement.
        spectralStage_.filterPlaneTwice(plane(kChannel1), plane(kIntervals1), kThresholdScale, kCellScale,
                                        kFloorSlope);
        spectralStage_.filterPlaneTwice(plane(kChannel0), plane(kIntervals0), kThresholdScale, kCellScale,
                                        kFloorSlope);
        spectralStage_.filterPlaneTwice(plane(kQuad), nullptr, 0.0f, 0.0f, 0.0f);
        return;
    }
    spectralStage_.filterPlane(plane(kChannel0), nullptr, 0.0f, 0.0f, 0.0f);
    spectralStage_.filterPlane(plane(kChannel1), nullptr, 0.0f, 0.0f, 0.0f);
    spectralStage_.filterPlane(plane(kQuad), nullptr, 0.0f, 0.0f, 0.0f);
}

void MPXModulator::correctDropOff() {
    const RuntimeSettings& settings = config_->settings;
    if (!settings.highTiltEnabled.load(std::memory_order_relaxed)) return;
    const float rc = settings.highTiltRc.load(std::memory_order_relaxed);
    if (!(rc > 0.0f) && !std::isnan(rc)) return;  // 0 or below: the correction is off
    if (!(rc <= kLargestDropOffRc)) {
        const auto bits = std::bit_cast<std::uint32_t>(rc);
        if (!dropOffRcRefused_ || bits != refusedDropOffRcBits_) {
            config_->logger.warning("High tilt correction RC of {} us is outside 0 to 5 us; correction off", rc);
        }
        dropOffRcRefused_ = true;
        refusedDropOffRcBits_ = bits;
        return;
    }
    dropOffRcRefused_ = false;
    // Below the emphasis's usable range it switches itself off and the frame
    // is left alone; the first such frame of a run is worth one warning.
    if (emphasis_.correctFrame(compositeFrame_.get(), rc, emphasisFftBuffer_.get()).refused) {
        config_->logger.warning("High tilt correction RC of {} us is too short for {} Hz; correction off", rc,
                                emphasis_.sampleRate);
    }
}

void MPXModulator::replaceNonFiniteFrame() {
    const std::uint32_t n = geometry_.frame;
    float* composite = compositeFrame_.get();
    if (allFinite(composite, n)) {
        inNonFiniteRun_ = false;
        return;
    }
    // Pilot and RDS still hold the station on the air; a frame that is not a
    // number would reach every later stage and the sound card.
    const float* pilotRds = rdsFrame_.get();
    if (allFinite(pilotRds, n)) {
        std::memcpy(composite, pilotRds, n * sizeof(float));
    } else {
        std::fill(composite, composite + n, 0.0f);
    }
    if (!inNonFiniteRun_) config_->logger.error("Composite frame with non-finite samples replaced");
    inNonFiniteRun_ = true;
}
