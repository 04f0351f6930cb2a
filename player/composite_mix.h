#pragma once
// The composite sum of a modulator frame and the two signals it needs besides
// the programme planes: the RDS baseband, shaped from the RDS impulse frame,
// and the pilot's gain envelope, which ramps the pilot in or out over one frame
// when the stream's pilot flag changes.
//
// Channel 0 takes the place of the left and channel 1 that of the right signal
// of FM stereo; the quad channel rides on the 38 kHz carrier in quadrature:
//
//   composite = ½(c0 + c1) + ½(c0 − c1)·sin 4πφ + quad·cos 4πφ
//               + e·sin 2πφ + r·sin 6πφ (cos 6πφ with RDS in quadrature)
//
// with φ the pilot phase in cycles, e the pilot envelope and r the shaped RDS.

#include <cstdint>

class ModulatorWindowTables;
class RdsShapingFilter;

namespace composite_mix {

// Multiplies the frame's two cross-fade edges (the first `crossFade` samples
// and the last) by the same entries of `window`; the middle keeps its level.
void applyEdges(float* frame, const float* window, std::uint32_t frameLength, std::uint32_t crossFade);

// Turns the RDS impulse frame (N samples, room for N + 2) into the RDS
// baseband: analysis window, the filter's data-shaping response (zero from
// 2375 Hz up, a circular convolution within the frame) and the level 1/√2.
void shapeRds(float* rdsFrame, const ModulatorWindowTables& windows, const RdsShapingFilter& shaping);

// The pilot gain of each of `n` samples. On and off alike give a constant
// (the level or 0); a change ramps by 1/n per sample, min(i/n, level)
// switching on and min((n − i)/n, level) switching off.
void fillPilotEnvelope(float* envelope, std::uint32_t n, bool pilotOn, bool pilotWasOn, float level);

struct Frame {
    const float* channel0;
    const float* channel1;
    const float* quad;
    const float* pilot19;
    const float* pilot38;
    const float* pilot38Shifted;
    const float* pilot57;
    const float* pilotEnvelope;
    float* rds;  // in: shaped RDS; out: the pilot-and-RDS part of the composite
    float* composite;
};

// The composite sum of `n` samples, added in a fixed order.
void mix(const Frame& frame, std::uint32_t n);

}  // namespace composite_mix
