#pragma once
// The tone source of the test-signal generator: one call, one sample of the
// selected test signal on a 16-bit scale (peaks of 32767). Sines at the test
// frequency or at fixed frequencies (400 Hz and the five Bessel-null
// frequencies of FM deviation measurement), a square (smooth edged below
// 384 Hz, band-limited up to 4800 Hz, a sine above), two slow up-and-down
// sweeps and a sawtooth with a pause for AM measurements.
//
// The phase and the sweep state are the whole state; they carry over changes
// of signal, so switching is phase-continuous, and the generator saves and
// restores them to make its frames overlap.

#include <cstdint>

#include "dsp/audio.h"

// What the generator tells the source before each frame. `type` is a key of
// the test-signal option list (0 sine, 1 square, 3 400 Hz sine, 4..8 Bessel
// nulls, 9 and 10 sawtooth with pause, 11 and 12 sweeps).
struct CalibrateSettings {
    std::int32_t type = 0;
    bool enabled = false;
    float frequency = 30.0f;
};

class Calibrate final : public Audio {
public:
    static constexpr float kInitialSweepFrequency = 400.0f;

    // The running state the generator saves and restores around a frame.
    struct State {
        float phase;
        float sweepFrequency;
        float sweepRatio;
    };

    explicit Calibrate(const CalibrateSettings* settings);

    // Sweep back to 400 Hz, not yet started; phase and levels stay.
    void reset() override;

    // Advances by one sample at `rate` samples per second and returns it.
    float nextSample(float rate);

    State state() const { return {phase_, sweepFrequency_, sweepRatio_}; }
    void restore(const State& state) {
        phase_ = state.phase;
        sweepFrequency_ = state.sweepFrequency;
        sweepRatio_ = state.sweepRatio;
    }

private:
    float sweepStep(float lower, float upper, float offset, float rate);
    float square(float phase, float step, float rate);
    float sawtooth(float phase, bool levelSpan) const;

    // Weights a_j / (2j + 3) of the band-limited square's harmonics, for the
    // harmonic count they were made for (M is at most 250, so J at most 124).
    static constexpr int kMaxSquareHarmonics = 128;
    double harmonicWeights_[kMaxSquareHarmonics] = {};
    std::int32_t weightsHarmonicCount_ = -1;

    const CalibrateSettings* settings_;
    float phase_ = 0.0f;
    float positivePeak_ = 1.0f;
    float negativePeak_ = 1.0f;
    float sweepFrequency_ = kInitialSweepFrequency;
    float sweepRatio_ = 1.0f;
};
