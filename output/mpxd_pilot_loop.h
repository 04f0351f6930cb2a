#pragma once
// The monitoring decoder's pilot phase-locked loop: a second-order loop with a
// proportional phase path and an integral step path whose detector is an arc
// tangent, so the phase error does not depend on the pilot's level. It runs
// over the band-limited pilot one block at a time and keeps its state from
// block to block, including the last two input samples, so a block join is
// seen like any other sample.
//
// The quadrature component of a sample comes from its two neighbours scaled
// by 1 / (2 sin w0), w0 the nominal 19 kHz step; the step limits are fixed in
// radians per sample (18 and 20 kHz at 192 kHz). At lock input sample n is
// A sin(2π phase[n]).
//
// Playout thread only; nothing allocates.

#include <cstdint>

class MpxdPilotLoop {
public:
    // pi and 2 pi as the loop computes with them.
    static constexpr float kPi = 3.14159274f;
    static constexpr float kTwoPi = 6.28318548f;

    static constexpr float kPhaseGain = 0.01f;
    static constexpr float kStepGain = 0.00005f;
    static constexpr float kRadiansToCycles = 0.159154937f;
    static constexpr float kMinStep = 0.589048624f;  // 3π/16
    static constexpr float kMaxStep = 0.654498458f;  // 5π/24

    // 1 / (2 sin(2π·19000/rate)), evaluated in single precision in the order
    // 19000/rate, doubled, times π, sine, doubled, inverted.
    static float quadratureScaleFor(std::uint32_t rate);
    void setQuadratureScale(float scale) { quadratureScale_ = scale; }

    // Runs the loop over `count` pilot samples. `samples` holds the input and
    // comes back holding, per sample, the phase predicted for the next one (in
    // cycles); `phases` receives the phase of each sample, in cycles in [0, 1).
    // `power` is the smoothed mean square of the input, updated per sample.
    void run(float* samples, float* phases, std::uint32_t count);

    // What a saved phase or step becomes: kept inside ±4e27 (raised to at
    // least -3.9e27), anything else (a not-a-number, an infinity) is 0.
    static float guard(float value);

    float phase() const { return pllPhase_; }
    float step() const { return pllStep_; }
    float quadratureScale() const { return quadratureScale_; }
    float pilotPower() const { return pilotPower_; }
    const float* history() const { return pilotHistory_; }

private:
    float pllPhase_ = 0.0f;
    float pllStep_ = 0.0f;
    float quadratureScale_ = 0.0f;
    float pilotHistory_[2] = {0.0f, 0.0f};  // older first
    float pilotPower_ = 0.00405f;
};
