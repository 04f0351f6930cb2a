#pragma once
// The composite limiter of a modulator: it limits the peaks of the regenerated
// composite, measured four times oversampled, against a threshold, and puts its
// correction only into the programme bands (0 to 16.5 kHz and the stereo
// sidebands from 21.5 to 54.5 kHz), so the pilot and RDS keep their full level.
//
// This part holds what the frame step reads and never changes: the per-sample
// threshold factor of the oversampled frame (the modulator's analysis window
// drawn at four times the rate), the per-sample release weights at the
// composite rate, and the programme mask for the 4F-point spectrum.

#include <cstdint>

#include "platform/aligned.h"
#include "player/band_mask.h"
#include "player/fft_work_area.h"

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
};
