/*
 * Produces a test signal sample by sample from one running phase, counted in cycles. nextSample
 * chooses the frequency, advances the phase by frequency / rate and then shapes it as a square, a
 * sawtooth or a sine. The settings are read through the pointer on each call, so a change acts on
 * the next sample and the settings object must outlive this one. The rate is a divisor and must be
 * above 0.
 */
#include "dsp/calibrate.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kTurn = 6.28318530717958647692f;  // one full turn, in radians
constexpr float kTwentyPi = 62.8318530717958647692f;
constexpr float kScale = 32767.0f;
constexpr float kFourOverPi = 1.2732395f;

float fixedFrequency(std::int32_t type) {
    switch (type) {
        case 3: return 400.0f;
        case 4: return 5023.11f;
        case 5: return 6360.78f;
        case 6: return 8665.62f;
        case 7: return 13587.0f;
        case 8: return 31189.4f;
        default: return 0.0f;
    }
}

}  // namespace

Calibrate::Calibrate(const CalibrateSettings* settings) : settings_(settings) {}

void Calibrate::reset() {
    sweepFrequency_ = kInitialSweepFrequency;
    sweepRatio_ = 1.0f;
}

float Calibrate::sweepStep(float lower, float upper, float offset, float rate) {
    // (f + offset) grows or shrinks by the ratio every sample: an exponential
    // sweep whose ratio turns at the bounds.
    const float frequency = offset * (sweepRatio_ - 1.0f) + sweepFrequency_ * sweepRatio_;
    sweepFrequency_ = frequency;
    // A ratio of exactly 1 means not started: the first call after a reset returns the stored
    // frequency unchanged and sets the sweep rising. The direction is set, not toggled, so a
    // frequency that stays outside a bound for several samples keeps heading back. The ratio gives
    // f + offset a growth of about e^0.5 per second at any usual rate; 30 Hz to 60 kHz with offset
    // 512 takes about 9 s.
    if (frequency < lower || sweepRatio_ == 1.0f) {
        sweepRatio_ = 1.0f + 0.5f / rate;
    } else if (frequency > upper) {
        sweepRatio_ = 1.0f / (1.0f + 0.5f / rate);
    }
    return frequency;
}

float Calibrate::nextSample(float rate) {
    const std::int32_t type = settings_->type;
    float frequency = settings_->frequency;
    if (type == 11) {
        frequency = sweepStep(30.0f, 60'000.0f, 512.0f, rate);
    } else if (type == 12) {
        frequency = sweepStep(10.0f, 80'000.0f, 64.0f, rate);
    } else if (type >= 3 && type <= 8) {
        frequency = fixedFrequency(type);
    }

    const float step = frequency / rate;
    float phase = phase_ + step;
    // One subtraction is enough only while the frequency does not exceed the rate.
    if (phase > 1.0f) {
        phase -= 1.0f;
    }
    phase_ = phase;

    // The limits are fractions of the rate: 0.025 is 4800 Hz at 192 kHz, and a square at or above
    // it falls through to the sine.
    if (type == 1 && step < 0.025f) {
        return square(phase, step, rate);
    }
    if (type == 9 || type == 10) {
        return sawtooth(phase, type == 9);
    }
    return kScale * std::sin(kTurn * phase);
}

float Calibrate::square(float p, float step, float rate) {
    if (step < 0.002f) {
        // Half-sine edges over 5 % of the period, through zero at 0 and 0.5.
        if (p < 0.025f) return kScale * std::sin(kTwentyPi * p);
        // The factor 20π makes the 0.025 on either side of a crossing a quarter turn, so the edge
        // reaches sin(π/2) = 1 just where the flat part begins.
        if (p > 0.475f && p < 0.525f) return kScale * std::sin(kTwentyPi * (0.5f - p));
        if (p > 0.975f) return kScale * std::sin(kTwentyPi * (p - 1.0f));
        return p < 0.5f ? 32767.0f : -32768.0f;
    }
    // Band-limited: the tapered odd harmonics below half the rate, used only
    // near the zero crossings; the flat parts are clipped to full scale.
    const auto harmonics = static_cast<std::int32_t>(static_cast<std::int32_t>(rate / settings_->frequency) / 2);
    const float theta = kTurn * p;
    const float s = std::sin(theta);
    // Fewer harmonics make wider edges, so the summed region grows: 96 gives about 0.68, while 32
    // or fewer give 1, which sums over the whole period.
    const float threshold =
        std::min(1.0f, std::max(0.025f, 2.0f * (1.0f - std::log2(static_cast<float>(harmonics)) / 10.0f)));
    float u;
    if (s < -threshold) {
        u = -1.0f;
    } else if (s > threshold) {
        u = 1.0f;
    } else {
        // sin((2j + 3) theta) by angle addition in double precision, in four
        // interleaved chains that each step by 8 theta: a sine and cosine per
        // chain start instead of one per harmonic, and no long dependency.
        const std::int32_t count = std::min((harmonics - 2) / 2, kMaxSquareHarmonics);
        // The weights depend on the harmonic count alone, so it is their whole cache key; a taper
        // that used anything else would need a wider key.
        if (harmonics != weightsHarmonicCount_) {
            const double scale = static_cast<double>(harmonics);
            for (std::int32_t j = 0; j < count; ++j) {
                double taper = 1.0 - 2.0 * (j + 1) / scale;
                if (harmonics <= 50) {
                    taper *= taper;
                }
                harmonicWeights_[j] = taper / (2 * j + 3);
            }
            weightsHarmonicCount_ = harmonics;
        }
        const double angle = static_cast<double>(theta);
        const double step2Sin = std::sin(2.0 * angle), step2Cos = std::cos(2.0 * angle);
        const double step8Sin = std::sin(8.0 * angle), step8Cos = std::cos(8.0 * angle);
        double chainSin[4], chainCos[4];
        double hSin = std::sin(angle), hCos = std::cos(angle);
        for (int k = 0; k < 4; ++k) {  // harmonics 3, 5, 7, 9
            const double nextSin = hSin * step2Cos + hCos * step2Sin;
            hCos = hCos * step2Cos - hSin * step2Sin;
            hSin = nextSin;
            chainSin[k] = hSin;
            chainCos[k] = hCos;
        }
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        // Chain 0 carries harmonics 3, 11, 19 and so on. The inner bound cuts the last group
        // short: 47 weights end with a group of three.
        for (std::int32_t j = 0; j < count; j += 4) {
            for (int k = 0; k < 4 && j + k < count; ++k) {
                sums[k] += harmonicWeights_[j + k] * chainSin[k];
                const double nextSin = chainSin[k] * step8Cos + chainCos[k] * step8Sin;
                chainCos[k] = chainCos[k] * step8Cos - chainSin[k] * step8Sin;
                chainSin[k] = nextSin;
            }
        }
        const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        u = s + static_cast<float>(sum);
    }
    // The odd-harmonic series settles at π/4 on the flat parts, so 4/π brings it to 1; the ±1
    // taken there becomes 1.27 and is clipped.
    return kScale * std::clamp(kFourOverPi * u, -1.0f, 1.0f);
}

float Calibrate::sawtooth(float p, bool levelSpan) const {
    const float positive = positivePeak_, negative = negativePeak_;
    const float centre = levelSpan ? positive / (positive + negative) : 0.5f;
    const float span = levelSpan ? positive + negative : 2.0f * std::max(positive, negative);
    // The first tenth of the period holds u at 0, which is the pause. After it u climbs to 1, and
    // taking 1 off above the centre makes the wave rise from zero, drop to its negative side and
    // climb back to zero, so it joins the next pause without a step.
    const float u = std::max(0.0f, (p - 0.1f) / 0.9f);
    const float v = u > centre ? u - 1.0f : u;
    constexpr float kRound = 0.03333333f;
    constexpr float kQuarterTurn = 1.5707964f;
    float y;
    // Within a thirtieth of the drop, t runs from 0 to 1 and blends the ramp into a cosine that
    // ends at 0. The branch below does the same from the other side, so both ends of the drop meet
    // at zero.
    if (v > centre - kRound) {
        const float t = 1.0f - (centre - v) / kRound;
        y = span * (v * (1.0f - t * t) + centre * std::cos(kQuarterTurn * (t * t)) * (t * t));
    } else if (v < centre - 0.9666667f) {
        const float t = ((centre - 0.9666667f) - v) / kRound;
        y = span * (v * (1.0f - t * t) + (centre - 1.0f) * std::cos(kQuarterTurn * (t * t)) * (t * t));
    } else {
        y = span * v;
    }
    return std::clamp(1.0280299f * 32767.0f * y, -32767.0f * negative, 32767.0f * positive);
}
