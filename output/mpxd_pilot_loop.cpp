/*
 * Follows the pilot by pairing each sample with a quadrature part built from its neighbours,
 * turning the pair back by the loop's phase and steering phase and step with the angle left over.
 */
#include "output/mpxd_pilot_loop.h"

#include <algorithm>
#include <cmath>

float MpxdPilotLoop::quadratureScaleFor(std::uint32_t rate) {
    const float ratio = 19000.0f / static_cast<float>(rate);
    const float s = std::sin((ratio + ratio) * kPi);
    return 1.0f / (s + s);
}

float MpxdPilotLoop::guard(float value) {
    if (value > -4e27f && value < 4e27f) return std::max(value, -3.9e27f);
    return 0.0f;
}

void MpxdPilotLoop::run(float* samples, float* phases, std::uint32_t count) {
    float t = pllPhase_;
    float w = pllStep_;
    float x1 = pilotHistory_[1];
    float x2 = pilotHistory_[0];
    float power = pilotPower_;
    for (std::uint32_t i = 0; i < count; ++i) {
        const float x = samples[i];
        power = 0.9999f * power + 0.0001f * (x * x);
        // For x1 = A sin θ the difference x - x2 is 2A cos θ sin w0, so q is A cos θ. The error
        // belongs to x1, the sample before x; the update below carries t on to x.
        const float q = (x - x2) * quadratureScale_;
        const float c = std::cos(t);
        const float s = std::sin(t);
        // (q + j·x1) turned back by the loop phase.
        const float y = (-s) * q + x1 * c;
        const float xr = q * c - (-s) * x1;
        const float e = std::atan2(y, xr);
        w = e * kStepGain + w;
        if (kMaxStep < w) w = kMaxStep;
        if (!(w > kMinStep)) w = kMinStep;  // also a step that is not a number
        t = (e * kPhaseGain + t) + w;
        // One turn is enough: a sample moves t by less than 0.69 radians.
        if (t < -kPi) t = t + kTwoPi;
        if (t > kPi) t = t - kTwoPi;
        const float a = kPi + t;
        const float v = a * kRadiansToCycles + 0.5f;
        phases[i] = v >= 1.0f ? v - 1.0f : v;
        const float u = (a + w) * kRadiansToCycles + 0.5f;
        samples[i] = u >= 1.0f ? u - 1.0f : u;
        x2 = x1;
        x1 = x;
    }
    pilotHistory_[1] = x1;
    pilotHistory_[0] = x2;
    pllPhase_ = guard(t);
    pllStep_ = guard(w);
    pilotPower_ = power;
}
