#pragma once
// The first spectral stage of a modulator frame: it band-limits a programme
// plane to 0 … 16.5 kHz (transition 500 Hz), clearing the images that the
// codec planes' zero-stuffing leaves, and for Quendrix+ streams first refines
// the plane within its quantisation cells. This part holds what the stage
// keeps from construction: its transform order, its FFT work area and its band
// mask, built for the composite rate.

#include <cstdint>

#include "player/band_mask.h"
#include "player/fft_work_area.h"

class QuendrixInstanceConfig;

class SpectralGainStage {
public:
    static constexpr std::int32_t kHighHz = 16'500;
    static constexpr std::int32_t kTransitionHz = 500;

    SpectralGainStage(QuendrixInstanceConfig* config, int fftOrder);
    SpectralGainStage(const SpectralGainStage&) = delete;
    SpectralGainStage& operator=(const SpectralGainStage&) = delete;

    int fftOrder() const { return fftOrder_; }
    void* fftWorkBuffer() const { return fftWork_.get(); }
    const BandMask& mask() const { return mask_; }

private:
    [[maybe_unused]] QuendrixInstanceConfig* config_;  // for the refinement's once-only message
    int fftOrder_;
    FftWorkArea fftWork_;
    BandMask mask_;
};
