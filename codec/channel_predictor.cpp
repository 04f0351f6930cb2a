#include "codec/channel_predictor.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr float kEnergyFloor = 0x1p-114f;  // keeps every reciprocal finite

// Levinson-Durbin recursion over r[0..P] into rows 1..P of c; each step takes
// the reciprocal of the floored error and multiplies by it.
template <std::size_t P>
void levinson(const float* r, float (&c)[P + 1][P + 1]) {
    float error = r[0];
    for (std::size_t m = 1; m <= P; ++m) {
        float acc = 0.0f;
        for (std::size_t j = 1; j < m; ++j) acc = acc + c[m - 1][j] * r[m - j];
        const float q = 1.0f / (error > kEnergyFloor ? error : kEnergyFloor);
        const float k = (r[m] - acc) * q;
        for (std::size_t j = 1; j < m; ++j) c[m][j] = c[m - 1][j] - k * c[m - 1][m - j];
        c[m][m] = k;
        error = (1.0f - k * k) * error;
    }
}

// Copies `count` consecutive slots of a ring of `ringSize`, from slot `first`
// on, into `out`: at most two straight runs, the second from slot 0.
void copyFromRing(float* out, const float* ring, std::uint32_t ringSize, std::uint32_t first, std::uint32_t count) {
    const std::uint32_t run = std::min(count, ringSize - first);
    std::memcpy(out, ring + first, run * sizeof(float));
    std::memcpy(out + run, ring, (count - run) * sizeof(float));
}

// Four partial sums of products, one per position modulo 4. Both forms below
// add a[i] x b[i] into lane i mod 4, four positions at a time in increasing
// order, and fold the lanes as ((s0 + s1) + s2) + s3: the same roundings in
// the same order, so they give the same bits.
struct PortableLanes {
    float lane[4];

    static PortableLanes zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
    // Lanes plus a[0..3] x b[0..3].
    static PortableLanes mulAdd(PortableLanes s, const float* a, const float* b) {
        for (int l = 0; l < 4; ++l) s.lane[l] = s.lane[l] + a[l] * b[l];
        return s;
    }
    static float fold(const PortableLanes& s) { return ((s.lane[0] + s.lane[1]) + s.lane[2]) + s.lane[3]; }
};

#if defined(__SSE2__)
// The lanes as one 4-float vector (SSE2, present on every x86-64 processor).
struct VectorLanes {
    __m128 lanes;

    static VectorLanes zero() { return {_mm_setzero_ps()}; }
    static VectorLanes mulAdd(VectorLanes s, const float* a, const float* b) {
        return {_mm_add_ps(s.lanes, _mm_mul_ps(_mm_loadu_ps(a), _mm_loadu_ps(b)))};
    }
    static float fold(const VectorLanes& s) {
        alignas(16) float lane[4];
        _mm_store_ps(lane, s.lanes);
        return ((lane[0] + lane[1]) + lane[2]) + lane[3];
    }
};
using FastLanes = VectorLanes;
#else
using FastLanes = PortableLanes;
#endif

// Adds the products of the four lags 4g + m (m = 0..3) of group g at the
// positions from..to-1 (both multiples of 4) into s[m]: the product at
// position i is w[i - m] x w[i + 4g].
template <typename Lanes>
void addGroup(Lanes (&s)[4], const float* w, std::uint32_t g, std::uint32_t from, std::uint32_t to) {
    const float* late = w + 4 * g;
    for (std::uint32_t i = from; i < to; i += 4) {
        s[0] = Lanes::mulAdd(s[0], w + i, late + i);
        s[1] = Lanes::mulAdd(s[1], w + i - 1, late + i);
        s[2] = Lanes::mulAdd(s[2], w + i - 2, late + i);
        s[3] = Lanes::mulAdd(s[3], w + i - 3, late + i);
    }
}

template <typename Lanes>
void updateChannel(SingleChannelPredictor& block, ChannelHistory<float>& history) {
    constexpr std::uint32_t kWindow = 320;
    constexpr std::uint32_t kHead = 12;        // positions 0..11 form the head of every lag sum
    constexpr std::uint32_t kInteriorEnd = 308; // interior of group g ends before 308 - 4g
    constexpr std::uint32_t kTaperRow = SingleChannelPredictor::kTaperRow;
    constexpr std::uint32_t kTaperLength = SingleChannelPredictor::kTaperLength;
    float* const w = block.windowEntry(0);
    const float* const samples = history.samples;
    const auto& taper = block.taper;

    const std::uint32_t n = std::min(history.count, kWindow);
    if (n < kWindow) history.rebuild = true;

    if (history.rebuild) {
        std::fill(w, w + (kWindow - n), 0.0f);
        copyFromRing(w + (kWindow - n), samples, kWindow, (history.writeIndex + kWindow - n) % kWindow, n);
    } else {
        // Only the ends are read once the interior runs on its sums.
        const std::uint32_t oldest = history.writeIndex % kWindow;
        copyFromRing(w, samples, kWindow, oldest, 21);
        copyFromRing(w + 296, samples, kWindow, (oldest + 296) % kWindow, kWindow - 296);
    }

    for (std::uint32_t c = 0; c < kTaperLength; ++c) w[kWindow - n + c] *= taper[kTaperRow][c];
    for (std::uint32_t c = 0; c < kTaperLength; ++c) w[kWindow - kTaperLength + c] *= taper[kTaperRow][24 + c];

    // Lag L = 4g + m pairs w[i - m] with w[i + 4g]; four lanes by i mod 4, each
    // in increasing i, folded as ((s0 + s1) + s2) + s3.
    float r[12];
    for (std::uint32_t g = 0; g < 3; ++g) {
        Lanes lanes[4] = {Lanes::zero(), Lanes::zero(), Lanes::zero(), Lanes::zero()};
        if (n < kWindow) {
            addGroup(lanes, w, g, 0, kWindow - 4 * g);
            for (std::uint32_t m = 0; m < 4; ++m) r[4 * g + m] = Lanes::fold(lanes[m]);
            continue;
        }
        if (history.rebuild) {
            Lanes interior[4] = {Lanes::zero(), Lanes::zero(), Lanes::zero(), Lanes::zero()};
            addGroup(interior, w, g, kHead, kInteriorEnd - 4 * g);
            for (std::uint32_t m = 0; m < 4; ++m) history.lagSums[4 * g + m] = static_cast<double>(Lanes::fold(interior[m]));
        }
        addGroup(lanes, w, g, 0, kHead);
        addGroup(lanes, w, g, kInteriorEnd - 4 * g, kWindow - 4 * g);
        for (std::uint32_t m = 0; m < 4; ++m) {
            const std::uint32_t lag = 4 * g + m;
            const float edge = Lanes::fold(lanes[m]);
            r[lag] = static_cast<float>(history.lagSums[lag]) + edge;
            // Advance to the next sample's window: the pair that enters the
            // interior minus the pair that leaves it.
            const float entering = w[kInteriorEnd - lag] * w[kInteriorEnd];
            const float leaving = w[kHead - m] * w[kHead + 4 * g];
            const float d = entering - leaving;
            history.lagSums[lag] = history.lagSums[lag] + static_cast<double>(d);
        }
    }
    if (n == kWindow) history.rebuild = false;

    levinson<11>(r, block.coefficients);
}

template <typename Lanes>
void updateQuad(SingleQuadPredictor& block, ChannelHistory<float>& history) {
    constexpr std::uint32_t kWindow = 32;
    constexpr std::uint32_t kTaperRow = SingleQuadPredictor::kTaperRow;
    constexpr std::uint32_t kTaperLength = SingleQuadPredictor::kTaperLength;
    float* const w = block.windowEntry(0);
    const auto& taper = block.taper;
    const std::uint32_t n = std::min(history.count, kWindow);

    std::fill(w, w + (kWindow - n), 0.0f);
    copyFromRing(w + (kWindow - n), history.samples, kWindow, (history.writeIndex - n) & (kWindow - 1), n);
    for (std::uint32_t k = 0; k < kTaperLength; ++k) w[kWindow - n + k] *= taper[kTaperRow][k];
    for (std::uint32_t k = 0; k < kTaperLength; ++k) w[kWindow - kTaperLength + k] *= taper[kTaperRow][32 - kTaperLength + k];

    // Lag L pairs w[j] with w[j - L]; four lanes by j mod 4, each in increasing j.
    Lanes partial[4] = {Lanes::zero(), Lanes::zero(), Lanes::zero(), Lanes::zero()};
    for (std::uint32_t j = 0; j < kWindow; j += 4) {
        for (std::uint32_t lag = 0; lag <= 3; ++lag) partial[lag] = Lanes::mulAdd(partial[lag], w + j, w + j - lag);
    }
    float r[4];
    for (std::uint32_t lag = 0; lag <= 3; ++lag) r[lag] = Lanes::fold(partial[lag]);
    history.rebuild = true;

    levinson<3>(r, block.coefficients);
}

}  // namespace

void SingleChannelPredictor::update(ChannelHistory<float>& history) { updateChannel<FastLanes>(*this, history); }
void SingleChannelPredictor::updatePortable(ChannelHistory<float>& history) { updateChannel<PortableLanes>(*this, history); }
void SingleQuadPredictor::update(ChannelHistory<float>& history) { updateQuad<FastLanes>(*this, history); }
void SingleQuadPredictor::updatePortable(ChannelHistory<float>& history) { updateQuad<PortableLanes>(*this, history); }
