/*
 * Computes one frame's composite in buffers the caller owns. The frame step windows the planes and
 * the 19 kHz carrier, then runs shapeRds and fillPilotEnvelope before mix, which reads both
 * results. No state is kept between calls, so the previous pilot flag comes in as an argument.
 */
#include "player/composite_mix.h"

#include <algorithm>

#include "platform/real_fft.h"
#include "dsp/modulator_window_tables.h"
#include "player/rds_shaping_filter.h"

namespace composite_mix {

namespace {

// The RDS level, applied in double precision.
constexpr double kRdsLevel = 0.7071067811865476;

}  // namespace

void applyEdges(float* frame, const float* window, std::uint32_t frameLength, std::uint32_t crossFade) {
    const std::uint32_t tail = frameLength - crossFade;
    for (std::uint32_t i = 0; i < crossFade; ++i) frame[i] *= window[i];
    // Starting at the larger bound keeps overlapping edges from being scaled twice: length 8 with
    // crossFade 6 gives tail 2, yet this loop starts at 6.
    for (std::uint32_t i = std::max(tail, crossFade); i < frameLength; ++i) frame[i] *= window[i];
}

void shapeRds(float* rdsFrame, const ModulatorWindowTables& windows, const RdsShapingFilter& shaping) {
    const std::uint32_t n = windows.frameLength();
    applyEdges(rdsFrame, windows.analysisWindow(), n, windows.crossFade());
    platform::RealFft::forward(shaping.fftOrder(), rdsFrame, shaping.fftWorkBuffer());
    const float* shape = shaping.shape();
    // The packed spectrum holds n/2 + 1 complex bins, hence n + 2 floats.
    for (std::uint32_t i = 0; i < n + 2; ++i) rdsFrame[i] *= shape[i];
    platform::RealFft::inverse(shaping.fftOrder(), rdsFrame, shaping.fftWorkBuffer());
    for (std::uint32_t i = 0; i < n; ++i) {
        rdsFrame[i] = static_cast<float>(static_cast<double>(rdsFrame[i]) * kRdsLevel);
    }
}

void fillPilotEnvelope(float* envelope, std::uint32_t n, bool pilotOn, bool pilotWasOn, float level) {
    if (pilotOn == pilotWasOn) {
        std::fill(envelope, envelope + n, pilotOn ? level : 0.0f);
        return;
    }
    // 1/n is a power of two here, so every k/n is exact.
    const float step = 1.0f / static_cast<float>(n);
    // With n 1024 and level 0.1, switching on reaches the level at i = 103; switching off leaves
    // it at i = 922.
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t k = pilotOn ? i : n - i;
        envelope[i] = std::min(static_cast<float>(k) * step, level);
    }
}

void mix(const Frame& f, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        const float pilotRds = f.pilotEnvelope[i] * f.pilot19[i] + f.rds[i] * f.pilot57[i];
        const float c0 = f.channel0[i], c1 = f.channel1[i];
        const float mono = (c0 + c1) * 0.5f;
        const float stereo = ((c0 - c1) * 0.5f) * f.pilot38[i];
        const float quad = f.quad[i] * f.pilot38Shifted[i];
        f.composite[i] = ((mono + stereo) + quad) + pilotRds;
        // Overwrites the RDS input only after its last use; replaceNonFiniteFrame falls back on
        // this sum.
        f.rds[i] = pilotRds;
    }
}

}  // namespace composite_mix
