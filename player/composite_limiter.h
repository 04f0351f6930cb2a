#pragma once
// The composite limiter of a modulator: it limits the peaks of the regenerated
// composite, measured four times oversampled, against a threshold, and puts its
// correction only into the programme bands (0 to 16.5 kHz and the stereo
// sidebands from 21.5 to 54.5 kHz), so the pilot and RDS keep their full level.
//
// Its tables never change after set-up: the per-sample threshold factor of the
// oversampled frame (the modulator's analysis window drawn at four times the
// rate), the per-sample release weights at the composite rate, and the
// programme mask for the 4F-point spectrum. Its scratch arrays are rewritten by
// every frame before they are read, so nothing carries over between frames.

#include <cstdint>

#include "platform/aligned.h"
#include "dsp/band_mask.h"
#include "dsp/fft_work_area.h"

class QuendrixInstanceConfig;

class CompositeLimiter {
public:
    // A limiter for frames of `frameLength` (F) samples; setUp fills its tables.
    explicit CompositeLimiter(std::uint32_t frameLength);
    CompositeLimiter(const CompositeLimiter&) = delete;
    CompositeLimiter& operator=(const CompositeLimiter&) = delete;

    // Builds the programme mask for four times the composite rate of `config`,
    // the threshold shape and the release weights. Once, before any frame.
    void setUp(const QuendrixInstanceConfig* config);

    // Limits one frame of F samples in place. `pilotRds` is the frame's pilot
    // and RDS part, which keeps its full level: only the programme part
    // (composite - pilotRds) is corrected and, where that is not enough, faded
    // towards zero. The peaks are measured four times oversampled against
    // `level` × thresholdShape; a level that is not a number counts as 1 and a
    // negative one as 0. `maskedClipping` first clips in three passes whose
    // correction stays below the programme's own spectrum, bin by bin.
    void limitFrame(float* composite, const float* pilotRds, float level, bool maskedClipping);

    std::uint32_t frameLength() const { return frameLength_; }
    // 4F factors of the clip threshold, one per oversampled sample.
    const float* thresholdShape() const { return thresholdShape_.get(); }
    // F weights: the reduction may fall by at most releaseWeights[n] / 6400
    // between sample n and either neighbour.
    const float* releaseWeights() const { return releaseWeights_.get(); }
    const BandMask& programmeMask() const { return programmeMask_; }
    void* fftWork() const { return fftWork_.get(); }

private:
    std::uint32_t frameLength_;
    FftWorkArea fftWork_;
    platform::AlignedArray<float> thresholdShape_;
    platform::AlignedArray<float> releaseWeights_;
    BandMask programmeMask_;
    // Scratch of limitFrame: 4F + 32 floats unless noted.
    // The short spectrum of the frame (four times its level) less every
    // correction taken off it, which the end transforms back: 4F + 32 floats,
    // of which only 0 … F + 1 are ever written.
    platform::AlignedArray<float> frameSpectrum_;
    platform::AlignedArray<float> upComposite_;
    platform::AlignedArray<float> upPilotRds_;
    platform::AlignedArray<float> correction_;
    platform::AlignedArray<float> overshoot_;      // 4F + 32
    platform::AlignedArray<float> risingPeaks_;    // 4F + 32
    platform::AlignedArray<float> fallingPeaks_;   // 4F + 6
    platform::AlignedArray<float> reduction_;      // F
    platform::AlignedArray<float> audioSpectrum_;  // F + 32
    platform::AlignedArray<float> maskPower_;      // F / 2
};
