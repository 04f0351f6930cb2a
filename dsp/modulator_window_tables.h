#pragma once
// The window tables of a frame geometry that works in overlapping FFT frames:
// the analysis window A that input frames are multiplied by, the synthesis
// window B that finished frames are multiplied by before the overlap-add, and
// C = 1 / max(A·B, 1e-5), which restores the level of the first samples after a
// restart, when a frame has no predecessor to overlap with.
//
// A·B = T is a cross-fade window whose copies shifted by the hop add up to 1.
// Its edges are cross-fades of `crossFade` samples: the outer halves follow a
// raised cosine taken to the power 1.71, the inner halves mirror the outer ones
// of the opposite edge, and between the edges T is 1. A has Hann edges of the
// same length, sampled half a sample off the grid so it never reaches 0 or 1.
//
// The last quarter of T is computed from its own angles rather than mirrored,
// so T and B are symmetric only to within about 1e-6; the tables match the
// reference values sample for sample that way.

#include <cstdint>

#include "platform/aligned.h"

class ModulatorWindowTables {
public:
    // What distinguishes one geometry's tables from another's. The divisor
    // makes the two halves of a cross-fade meet without a step: it is the sum
    // of the unscaled shape at the middle two samples, rounded to float.
    struct Design {
        std::uint32_t frameLength;
        std::uint32_t crossFade;
        double hannStep;      // 2π / (2 × crossFade), in double
        float shapeStep;      // π / (2 × crossFade), as a float
        float shapeDivisor;
    };

    // The modulators' and test-signal generators' geometry: frames of 1024 or
    // 8192 samples with 512-sample cross-fades.
    static Design modulatorDesign(std::uint32_t frameLength);

    explicit ModulatorWindowTables(const Design& design);
    explicit ModulatorWindowTables(std::uint32_t frameLength) : ModulatorWindowTables(modulatorDesign(frameLength)) {}
    ModulatorWindowTables(const ModulatorWindowTables&) = delete;
    ModulatorWindowTables& operator=(const ModulatorWindowTables&) = delete;

    std::uint32_t frameLength() const { return frameLength_; }
    std::uint32_t crossFade() const { return crossFade_; }
    std::uint32_t hop() const { return frameLength_ - crossFade_; }

    const float* analysisWindow() const { return analysis_.get(); }
    const float* synthesisWindow() const { return synthesis_.get(); }
    const float* inverseCombinedWindow() const { return inverseCombined_.get(); }

private:
    std::uint32_t frameLength_;
    std::uint32_t crossFade_;
    platform::AlignedArray<float> analysis_;
    platform::AlignedArray<float> synthesis_;
    platform::AlignedArray<float> inverseCombined_;
};
