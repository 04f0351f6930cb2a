// The composite limiter's frame: oversample by four, optionally clip with a
// correction held under the programme's spectrum, remove what still overshoots
// with a widened correction confined to the programme bands, and fade the
// programme part by a smoothed reduction where even that is not enough.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/real_fft.h"
#include "player/composite_limiter.h"

namespace {

using platform::RealFft;

constexpr float kPowerFloor = 1e-9f;
constexpr float kSmallestNormal = std::numeric_limits<float>::min();
// The programme part never counts as smaller than one 16-bit step, so the
// fraction to remove stays finite where the programme is silent.
constexpr float kProgrammeFloor = 1.0f / 65535.0f;
constexpr float kReleasePerSample = 1.0f / 6400.0f;
// Raised-cosine weights of the peak spread, sin²(jπ/8) for j = 3, 2, 1, 0, 1, 2, 3.
constexpr float kSpread[7] = {0.14644662f, 0.5f, 0.8535534f, 1.0f, 0.8535534f, 0.5f, 0.14644662f};
constexpr std::uint32_t kSpreadReach = 3;
// Weights of the three clipping passes: 2^(i/2).
constexpr float kClipWeights[3] = {1.0f, 1.4142135f, 2.0f};

int orderOf(std::uint32_t length) { return std::countr_zero(length); }

float usableLevel(float level) {
    if (!std::isfinite(level)) return 1.0f;
    return level < 0.0f ? 0.0f : level;
}

float clip(float x, float t) { return std::max(std::min(t, x), -t); }

}  // namespace

void CompositeLimiter::limitFrame(float* composite, const float* pilotRds, float level, bool maskedClipping) {
    const std::uint32_t n = frameLength_;
    const std::uint32_t u = 4 * n;
    const std::uint32_t bins = n / 2;  // below the composite rate's Nyquist frequency
    const int shortOrder = orderOf(n);
    const int longOrder = shortOrder + 2;
    void* work = fftWork_.get();
    const float lambda = usableLevel(level);
    const float* shape = thresholdShape_.get();
    float* up = upComposite_.get();
    float* upKeep = upPilotRds_.get();
    float* corr = correction_.get();

    // Four times the frame, so that the long inverse transform's 1/(4F)
    // returns it at its own level.
    for (std::uint32_t i = 0; i < n; ++i) {
        up[i] = 4.0f * composite[i];
        upKeep[i] = 4.0f * pilotRds[i];
    }
    std::fill(up + n, up + u + 2, 0.0f);
    std::fill(upKeep + n, upKeep + u + 2, 0.0f);

    float* audio = audioSpectrum_.get();
    if (maskedClipping) {
        for (std::uint32_t i = 0; i < n; ++i) audio[i] = composite[i] - pilotRds[i];
        RealFft::forward(shortOrder, audio, work);
    }

    // The half-rate bin of the short spectrum enters the long inverse as an
    // ordinary bin; the way back in the end restores it exactly.
    RealFft::forward(shortOrder, up, work);
    RealFft::inverse(longOrder, up, work);
    RealFft::forward(shortOrder, upKeep, work);
    RealFft::inverse(longOrder, upKeep, work);

    if (maskedClipping) {
        float* maskPower = maskPower_.get();
        for (std::uint32_t k = 0; k < bins; ++k) {
            const float re = audio[2 * k], im = audio[2 * k + 1];
            maskPower[k] = (re * re + kPowerFloor) + im * im;
        }
        for (int pass = 0; pass < 3; ++pass) {
            bool overshoots = false;
            for (std::uint32_t m = 0; m < u; ++m) {
                const float t = lambda * shape[m];
                corr[m] = up[m] - clip(up[m], t);
                overshoots |= corr[m] != 0.0f;
            }
            // A frame within its limit would only transform zeros, here and
            // in every later pass.
            if (!overshoots) break;
            RealFft::forward(longOrder, corr, work);
            const auto allowed = static_cast<float>(pass + 1);
            for (std::uint32_t k = 0; k < bins; ++k) {
                const float re = corr[2 * k], im = corr[2 * k + 1];
                const float power = (re * re + kPowerFloor) + im * im;
                const float ratio = std::min(power, allowed * maskPower[k]) / power;
                const float gain = ratio < kSmallestNormal ? 0.0f : std::sqrt(ratio);
                corr[2 * k] = re * gain;
                corr[2 * k + 1] = im * gain;
            }
            // Nothing at or above the composite rate's Nyquist frequency.
            std::fill(corr + n, corr + u + 2, 0.0f);
            RealFft::inverse(longOrder, corr, work);
            const float weight = kClipWeights[pass];
            // Pilot and RDS stay as they came: what these passes take off
            // belongs to the programme part, which the reduction below measures
            // and the output scales.
            for (std::uint32_t m = 0; m < u; ++m) up[m] -= weight * corr[m];
        }
    }

    float* over = overshoot_.get();
    bool overshoots = false;
    for (std::uint32_t m = 0; m < u; ++m) {
        const float t = lambda * shape[m];
        const float x = up[m] - clip(up[m], t);
        over[m] = x;
        corr[m] = x;
        overshoots |= x != 0.0f;
    }
    // A signed peak envelope at least seven samples wide around every
    // overshoot, spread from the unspread copy so that it never cascades.
    for (std::uint32_t m = kSpreadReach; overshoots && m + kSpreadReach < u; ++m) {
        const float v = over[m];
        float* target = corr + m - kSpreadReach;
        if (v > 0.0f) {
            for (int d = 0; d < 7; ++d) target[d] = std::max(target[d], kSpread[d] * v);
        } else if (v < 0.0f) {
            for (int d = 0; d < 7; ++d) target[d] = std::min(target[d], kSpread[d] * v);
        }
    }
    if (overshoots) {
        RealFft::forward(longOrder, corr, work);
        programmeMask_.apply(corr);
        RealFft::inverse(longOrder, corr, work);
    }

    float* reduction = reduction_.get();
    for (std::uint32_t j = 0; j < n; ++j) {
        float r = 0.0f;
        for (std::uint32_t s = 0; s < 4; ++s) {
            const std::uint32_t m = 4 * j + s;
            up[m] -= corr[m];
            const float d = std::max(std::fabs(up[m] - upKeep[m]), kProgrammeFloor);
            const float e = std::max(std::fabs(up[m]) - lambda * shape[m], 0.0f);
            r = std::max(r, 1.0f - std::max((d - e) / d, 0.0f));
        }
        reduction[j] = r;
    }

    // The long forward is unscaled and the short inverse divides by F:
    // `composite` receives four times the corrected frame.
    RealFft::forward(longOrder, up, work);
    RealFft::inverseTo(shortOrder, up, composite, work);

    const float* release = releaseWeights_.get();
    float carry = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        reduction[i] = std::max(reduction[i], carry);
        carry = reduction[i] - release[i] * kReleasePerSample;
    }
    carry = 0.0f;
    for (std::uint32_t i = n; i-- > 0;) {
        reduction[i] = std::max(reduction[i], carry);
        carry = reduction[i] - release[i] * kReleasePerSample;
    }
    const float first = reduction[1];
    const float last = reduction[n - 2];
    reduction[0] = first;
    reduction[n - 1] = last;

    for (std::uint32_t i = 0; i < n; ++i) {
        composite[i] = pilotRds[i] + (1.0f - reduction[i]) * (0.25f * composite[i] - pilotRds[i]);
    }
}
