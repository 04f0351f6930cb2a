#pragma once
// Per-bin gains for the packed spectrum of a real FFT of N samples (N + 2
// floats, bin k at 2k and 2k + 1): one band from `lowHz` to `highHz` passes at
// exactly 1.0 and the bins outside it roll off geometrically, one factor per
// bin (at most 0.25, gentler for a transition wider than a bin), until the gain
// falls below 2^-19; from there on it is 0.
//
// Three indices, all multiples of 8 for whole-vector loops, let `apply` skip the
// unit-gain stretch [passBegin, passEnd) and clear the spectrum from zeroFrom on
// without multiplying. Two masks of one length built for one rate combine into
// one with two pass bands by keeping the larger gain entry by entry.
//
// A mask is built for a sample rate and rebuilt only when asked for another
// one. Built by its owner before any other thread applies it; read-only after.

#include <cstdint>

#include "platform/aligned.h"

class BandMask {
public:
    // `length` is the transform length N, a multiple of 8. The mask is unbuilt
    // (all gains 0) until the first update.
    BandMask(std::uint32_t length, std::int32_t lowHz, std::int32_t highHz, std::int32_t transitionHz);
    BandMask(const BandMask&) = delete;
    BandMask& operator=(const BandMask&) = delete;

    // Rebuilds the gains for `rate` samples per second unless they were built
    // for it already.
    void update(std::uint32_t rate);
    // Keeps, entry by entry, the larger gain of the two masks. `other` has the
    // same length and was built for the same rate.
    void combine(const BandMask& other);
    // Multiplies entries 0 … N of a packed spectrum by the gains; entry N + 1 is
    // left alone.
    void apply(float* spectrum) const;

    std::uint32_t length() const { return length_; }
    std::int32_t lowHz() const { return lowHz_; }
    std::int32_t highHz() const { return highHz_; }
    std::int32_t transitionHz() const { return transitionHz_; }
    std::uint32_t builtForRate() const { return builtForRate_; }
    // N + 2 gains; gains()[2k] and gains()[2k + 1] belong to bin k.
    const float* gains() const { return gains_.get(); }
    float binGain(std::uint32_t bin) const { return gains_[2 * bin]; }
    std::int32_t passBegin() const { return passBegin_; }
    std::int32_t passEnd() const { return passEnd_; }
    std::int32_t zeroFrom() const { return zeroFrom_; }
    // The roll-off factor of the last build.
    float rollOffFactor() const { return factor_; }

private:
    void build(std::uint32_t rate);

    std::uint32_t length_;
    std::int32_t lowHz_;
    std::int32_t highHz_;
    std::int32_t transitionHz_;
    std::uint32_t builtForRate_ = 0;
    platform::AlignedArray<float> gains_;
    std::int32_t passBegin_ = 0;
    std::int32_t passEnd_ = 0;
    std::int32_t zeroFrom_ = 0;
    float factor_ = 0.0f;
};
