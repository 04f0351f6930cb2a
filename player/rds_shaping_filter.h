#pragma once
// The RDS data-shaping response of a modulator frame: cos(π f t / 4) with
// t = 1/1187.5 s, cut at 2375 Hz, one value per bin of the packed spectrum of
// an N-point real transform (both entries of a bin alike), and 0 from the
// first bin at or above 2375 Hz. Applied to the RDS impulse frame, it turns the
// impulse pairs into the biphase waveform.

#include <cstdint>

#include "platform/aligned.h"
#include "dsp/fft_work_area.h"

class RdsShapingFilter {
public:
    // For frames of 2^fftOrder samples at `rate` samples per second.
    RdsShapingFilter(int fftOrder, std::uint32_t rate);
    RdsShapingFilter(const RdsShapingFilter&) = delete;
    RdsShapingFilter& operator=(const RdsShapingFilter&) = delete;

    // N + 2 gains.
    const float* shape() const { return shape_.get(); }
    // Bins with a non-zero gain: 0 … K − 1.
    std::uint32_t passBins() const { return passBins_; }
    int fftOrder() const { return fftOrder_; }
    void* fftWorkBuffer() const { return fftWork_.get(); }

private:
    platform::AlignedArray<float> shape_;
    std::uint32_t passBins_ = 0;
    int fftOrder_;
    FftWorkArea fftWork_;
};
