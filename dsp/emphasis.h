#pragma once
// The high tilt correction: a first-order high-frequency boost that undoes a
// first-order RC low-pass of time constant tau (microseconds), as some sound
// cards have in their output. The object filters nothing itself: `process`
// computes the complex response at the owner's transform size, only when tau,
// the sample rate or the size changed since the last computation, and
// `correctFrame` multiplies a frame's spectrum by it.
//
// The response comes from an impulse that runs, at eight times the sample
// rate, through the exact inverse of the bilinear low-pass of tau and through
// two band limits at half the sample rate; tapered, normalised to a DC gain of
// 1 and moved to start at tap 0, it is transformed to the owner's bins. Above
// order 12 the taps are taken at the sample rate and widened with zeros.
//
// Each owner (the modulators, the test-signal generators) uses its object on
// one thread; the computation allocates nothing and touches only the object
// and the owner's FFT work area, which must serve transforms of 32,768 points.

#include <cstdint>

#include "dsp/audio.h"

// Boost (pre-emphasis) with a complex response: the only form this system uses.
template <int Boost, int ComplexResponse>
class Emphasis;

template <>
class Emphasis<1, 1> final : public Audio {
public:
    static constexpr std::int32_t kMaxDesignOrder = 12;
    static constexpr std::int32_t kOversampling = 8;
    static constexpr std::int32_t kResponseCapacity = 8 * 4096 + 2;
    static constexpr float kDefaultTimeConstant = 25.0f;

    // Order 11 (2048 points) until the owner configures it.
    Emphasis();

    // Time constant back to 25 us and both switches off; the stored response
    // and its key stay.
    void reset() override;

    // What one frame's correction did. `refused` marks the first frame of a
    // run of unusable time constants, the one its owner warns about; it reads
    // false like a frame left alone.
    struct Correction {
        bool applied = false;
        bool refused = false;
        explicit operator bool() const { return applied; }
    };

    // The owner's set-up: sample rate, transform order (size 2^order, bins 0
    // to 2^(order-1) used), the time-constant response switched on.
    void configure(float rate, std::int32_t order);
    void setTransformOrder(std::int32_t order);

    // Brings `response` up to date for `timeConstant` (this processor's slot of
    // the family's process). `responseValid` turns false, with the response
    // left alone, when the switches are off, no work area is bound or tau
    // cannot be used: at or below 10^6 / (2 pi 4 fs) us the pre-warping tangent
    // passes pi/2 and the response would blow up, so such a tau switches the
    // correction off (refused once until a usable value comes back).
    void process() override;

    // One frame of the owner (fftSize samples, room for fftSize + 2 floats):
    // takes tau, binds the owner's work area on first use, brings the response
    // up to date and filters the frame in the frequency domain. Not applied,
    // frame untouched, when the correction cannot act (tau not above 0 or
    // unusable); the first unusable tau of a run comes back refused.
    Correction correctFrame(float* frame, float timeConstantSetting, void* ownerWorkArea);

    // Smallest usable time constant at `rate`, in microseconds (exclusive).
    static double timeConstantLimit(float rate);

    bool useTimeConstant = false;
    bool responseValid = false;
    float timeConstant = kDefaultTimeConstant;
    bool responseEnabled = false;
    // Key of the last computation; a NaN never matches, so the first call computes.
    float lastCoefficient = -1.0f;
    float lastSampleRate = -1.0f;
    std::int32_t lastSize = -1;
    // Work buffer of the computation and then the response: bins 0 to
    // binCount as interleaved real and imaginary parts.
    alignas(64) float response[kResponseCapacity] = {};

private:
    // process(); true when this call refused a tau the call before did not.
    bool refreshResponse();
    void computeResponse(double fc);

    bool refusedTimeConstant_ = false;
};
