#pragma once
// The analysis window of the web interface's composite spectrum: a four-term
// cosine-sum window that follows the FFT size the display asks for. The
// analyser transforms nothing itself; its user weights a frame of N samples
// with it and runs the forward real FFT of the same order in the FFT work
// buffer bound to it.
//
// The table holds the rising half only: sample j and sample N - 1 - j of a
// frame both take w[j], so the two centre samples both carry w[N/2 - 1].
// The four coefficients are those of the Nuttall variant (first side lobe near
// -98 dB in the textbook form); the mirrored half table lifts the far leakage
// to about -93 dB, which is what the display is drawn with.

#include <cstdint>

#include "dsp/audio.h"

class BlackmanHarris final : public Audio {
public:
    static constexpr std::int32_t kMaxOrder = 13;
    static constexpr std::int32_t kTableCapacity = 4128;
    static constexpr std::int32_t kInitialOrder = 11;

    BlackmanHarris();

    // Describes an FFT of 2^order samples. The table holds the window of order
    // 13 at most, and the display's size comes from a browser, so the order is
    // brought into 0..13. The same order as now recomputes nothing.
    void setOrder(std::int32_t order);

    std::int32_t order() const { return fftOrder; }
    std::int32_t lastIndex() const { return lastIndex_; }
    std::int32_t taperShift() const { return taperShift_; }
    std::int32_t taperLength() const { return taperLength_; }
    // w[0 .. taperLength() - 1]; entries beyond are not part of the window.
    const float* window() const { return window_; }
    // Weights a frame of 2^order() samples in place by the rule
    // above; samples between the two tapers keep weight 1.
    void applyTo(float* frame) const;

private:
    void computeWindow();

    std::int32_t lastIndex_ = 0;
    std::int32_t taperShift_ = 0;
    std::int32_t taperLength_ = 0;
    alignas(64) float window_[kTableCapacity] = {};
};
