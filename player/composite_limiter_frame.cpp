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

// Writes x - clip(x, t) for every sample and tells whether any is not zero.
// The verdict gathers bits rather than a flag so that the loop stays a vector
// loop; the sign bit is left out, since -0 is no overshoot either.
bool overshootOf(const float* x, const float* shape, float lambda, float* out, std::uint32_t count) {
    std::uint32_t bits = 0;
    for (std::uint32_t m = 0; m < count; ++m) {
        const float c = x[m] - clip(x[m], lambda * shape[m]);
        out[m] = c;
        bits |= std::bit_cast<std::uint32_t>(c) << 1;
    }
    return bits != 0;
}

// Takes `weight` × correction off every sample of x and writes what then
// overshoots, as overshootOf does; one pass where two would go over x.
bool takeOffAndMeasure(float* x, const float* correction, float weight, const float* shape, float lambda,
                       float* out, std::uint32_t count) {
    std::uint32_t bits = 0;
    for (std::uint32_t m = 0; m < count; ++m) {
        x[m] -= weight * correction[m];
        const float c = x[m] - clip(x[m], lambda * shape[m]);
        out[m] = c;
        bits |= std::bit_cast<std::uint32_t>(c) << 1;
    }
    return bits != 0;
}

// The signed peak envelope of `over` (u samples) into `envelope`: every source
// sample m in [3, u - 3) spreads kSpread × its value to m - 3 … m + 3, where
// a positive source keeps the larger of the two values and a negative one the
// smaller. Gathered per target from its seven sources in rising order, which
// is the order in which spreading source after source would reach it, so the
// result is the same while the loop runs as a vector loop with no two lanes
// writing one place. `rising` and `falling` (u + 2 × 3 floats each) hold each
// source, shifted by 3, as a bound that only a source of that sign moves: -inf
// and +inf leave the target as it is, since the weights are positive.
void spreadPeaks(const float* over, float* rising, float* falling, float* envelope, std::size_t u) {
    // Indices are size_t throughout: with 32-bit ones the compiler must allow
    // for s + 3 wrapping around and gives up the vector loops.
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    constexpr std::size_t reach = kSpreadReach;
    std::fill(rising, rising + 2 * reach, -kInfinity);
    std::fill(falling, falling + 2 * reach, kInfinity);
    for (std::size_t s = reach; s < u - reach; ++s) {
        const float v = over[s];
        rising[s + reach] = v > 0.0f ? v : -kInfinity;
        falling[s + reach] = v < 0.0f ? v : kInfinity;
    }
    std::fill(rising + u, rising + u + 2 * reach, -kInfinity);
    std::fill(falling + u, falling + u + 2 * reach, kInfinity);
    for (std::size_t t = 0; t < u; ++t) {
        // Sources t - 3 … t + 3.
        float c = over[t];
        for (std::size_t j = 0; j <= 2 * reach; ++j) {
            const float weight = kSpread[2 * reach - j];
            c = std::max(c, weight * rising[t + j]);
            c = std::min(c, weight * falling[t + j]);
        }
        envelope[t] = c;
    }
}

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
    float* spectrum = frameSpectrum_.get();
    float* up = upComposite_.get();
    float* upKeep = upPilotRds_.get();
    float* corr = correction_.get();

    // Four times the frame, so that the long inverse transform's 1/(4F)
    // returns it at its own level.
    for (std::uint32_t i = 0; i < n; ++i) {
        spectrum[i] = 4.0f * composite[i];
        upKeep[i] = 4.0f * pilotRds[i];
    }
    std::fill(upKeep + n, upKeep + u + 2, 0.0f);

    float* audio = audioSpectrum_.get();
    if (maskedClipping) {
        for (std::uint32_t i = 0; i < n; ++i) audio[i] = composite[i] - pilotRds[i];
        RealFft::forward(shortOrder, audio, work);
    }

    // The half-rate bin of the short spectrum enters the long inverse as an
    // ordinary bin, and no correction below touches it. Floats F + 2 on of
    // `spectrum` are never written: the long inverse finds them zero.
    RealFft::forward(shortOrder, spectrum, work);
    RealFft::inverseTo(longOrder, spectrum, up, work);
    RealFft::forward(shortOrder, upKeep, work);
    RealFft::inverse(longOrder, upKeep, work);

    // Every correction below is taken off `up` in the time domain, where the
    // next step measures it, and off `spectrum` as the spectrum it came from:
    // the transforms are linear, so the end needs no forward transform of the
    // corrected `up` to find the frame's spectrum again.
    // What overshoots the limit goes to `over`; the passes below also use it
    // for their spectra, so that their forward transforms need no copy.
    float* over = overshoot_.get();
    bool overshoots = false;
    if (maskedClipping) {
        float* maskPower = maskPower_.get();
        for (std::uint32_t k = 0; k < bins; ++k) {
            const float re = audio[2 * k], im = audio[2 * k + 1];
            maskPower[k] = (re * re + kPowerFloor) + im * im;
        }
        // A frame within its limit would only transform zeros, here and in
        // every later pass.
        overshoots = overshootOf(up, shape, lambda, corr, u);
        float* overshootNow = corr;
        for (int pass = 0; pass < 3 && overshoots; ++pass) {
            RealFft::forwardTo(longOrder, corr, over, work);
            const auto allowed = static_cast<float>(pass + 1);
            for (std::uint32_t k = 0; k < bins; ++k) {
                const float re = over[2 * k], im = over[2 * k + 1];
                const float power = (re * re + kPowerFloor) + im * im;
                const float limit = allowed * maskPower[k];
                // Within the programme's own spectrum the ratio is exactly 1
                // and so is its root.
                if (power <= limit) continue;
                const float ratio = limit / power;
                const float gain = ratio < kSmallestNormal ? 0.0f : std::sqrt(ratio);
                over[2 * k] = re * gain;
                over[2 * k + 1] = im * gain;
            }
            // Nothing at or above the composite rate's Nyquist frequency.
            std::fill(over + n, over + u + 2, 0.0f);
            const float weight = kClipWeights[pass];
            for (std::uint32_t j = 0; j < n; ++j) spectrum[j] -= weight * over[j];
            RealFft::inverseTo(longOrder, over, corr, work);
            // Pilot and RDS stay as they came: what these passes take off
            // belongs to the programme part, which the reduction below measures
            // and the output scales. The last pass leaves the overshoot where
            // the peak spread reads it.
            overshootNow = pass < 2 ? corr : over;
            overshoots = takeOffAndMeasure(up, corr, weight, shape, lambda, overshootNow, u);
        }
        if (overshootNow != over) std::copy(overshootNow, overshootNow + u, over);
    } else {
        overshoots = overshootOf(up, shape, lambda, over, u);
    }

    if (overshoots) {
        // A signed peak envelope at least seven samples wide around every
        // overshoot, spread from the unspread copy so that it never cascades.
        float* rising = risingPeaks_.get();
        spreadPeaks(over, rising, fallingPeaks_.get(), corr, u);
        // Its spectrum goes where the spread's bounds were.
        RealFft::forwardTo(longOrder, corr, rising, work);
        programmeMask_.apply(rising);
        // The mask clears the half-rate bin and everything above it.
        for (std::uint32_t j = 0; j < n; ++j) spectrum[j] -= rising[j];
        RealFft::inverseTo(longOrder, rising, corr, work);
    } else {
        std::fill(corr, corr + u, 0.0f);
    }

    // The fraction of each oversampled sample's programme part that would
    // still reach over the limit, first per sample, then the largest of each
    // group of four for the composite sample it belongs to. Two loops for the
    // first: the compiler makes a vector loop of each, but keeps the choice
    // of d as a branch in one.
    float* excess = over;
    for (std::uint32_t m = 0; m < u; ++m) {
        up[m] -= corr[m];
        excess[m] = std::max(std::fabs(up[m] - upKeep[m]), kProgrammeFloor);  // d
    }
    for (std::uint32_t m = 0; m < u; ++m) {
        const float d = excess[m];
        const float above = std::fabs(up[m]) - lambda * shape[m];
        // 1 - max((d - e) / d, 0) with e = max(above, 0), written so that no
        // operation depends on a comparison: d - above is d - e where above
        // is positive and at least d elsewhere, and 1 - q is at most 1 for
        // q > 0 and at least 1 otherwise.
        excess[m] = std::min(1.0f - std::min(d - above, d) / d, 1.0f);
    }
    float* reduction = reduction_.get();
    std::fill(reduction, reduction + n, 0.0f);
    for (std::size_t s = 0; s < 4; ++s) {
        for (std::size_t j = 0; j < n; ++j) reduction[j] = std::max(reduction[j], excess[4 * j + s]);
    }

    // The short inverse divides by F: `composite` receives four times the
    // corrected frame.
    RealFft::inverseTo(shortOrder, spectrum, composite, work);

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
