#pragma once
// The tilt correction of the composite output: two identical first-order
// low-frequency shelving stages that make up for the low-frequency roll-off of
// a transmitter's modulation input. A positive RC lifts the lowest frequencies
// towards (2 - alpha)^2, a negative one lowers them towards alpha^2; near the
// half rate the gain stays close to 1. Magnitudes above 4.5 s switch the
// correction off (the setting's default 5.0 does), and the filter then passes
// samples bit for bit.
//
// Runs on the sound card's callback thread; one per composite output, over
// interleaved blocks of one or two channels, each channel with its own state.

#include <cstdint>

#include "dsp/audio.h"

class Tilt final : public Audio {
public:
    static constexpr float kResetRc = 5.0f;
    static constexpr float kMaxActiveRc = 4.5f;

    // The output's construction: its stream rate and the current RC setting.
    Tilt(float sampleRate, float rc);

    // RC back to 5.0 and the state cleared; the coefficients stay until the
    // next RC change recomputes them.
    void reset() override;

    // Takes the RC setting at the start of a block: a value other than the
    // stored one (a NaN always counts as other) is stored and the coefficients
    // recomputed.
    void followRc(float rcSetting);

    // Clamps runaway state, then recomputes the coefficients from `rc`.
    void update();

    // Filters `frames` interleaved frames of `channels` (1 or 2) floats in
    // place. A sample that is NaN or beyond +-4e9 comes out as 0 and leaves
    // the state alone.
    void apply(float* samples, std::int32_t frames, std::int32_t channels);

    float rc() const { return rc_; }
    double pole() const { return pole_; }
    double feed() const { return feed_; }

private:
    static constexpr int kStages = 2;
    static constexpr int kChannels = 2;

    float rc_ = kResetRc;
    double pole_ = 0.0;
    double feed_ = 0.0;
    double state_[kStages][kChannels] = {};
};
