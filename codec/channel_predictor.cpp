#include "codec/channel_predictor.h"

#include <algorithm>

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

}  // namespace

void SingleChannelPredictor::update(ChannelHistory<float>& history) {
    constexpr std::uint32_t kWindow = 320;
    constexpr std::uint32_t kHead = 12;        // positions 0..11 form the head of every lag sum
    constexpr std::uint32_t kInteriorEnd = 308; // interior of group g ends before 308 - 4g
    float* const w = windowEntry(0);
    const float* const samples = history.samples;

    const std::uint32_t n = std::min(history.count, kWindow);
    if (n < kWindow) history.rebuild = true;

    if (history.rebuild) {
        std::fill(w, w + (kWindow - n), 0.0f);
        std::uint32_t slot = (history.writeIndex + kWindow - n) % kWindow;
        for (std::uint32_t i = kWindow - n; i < kWindow; ++i) {
            w[i] = samples[slot];
            slot = slot + 1 == kWindow ? 0 : slot + 1;
        }
    } else {
        // Only the ends are read once the interior runs on its sums.
        const std::uint32_t oldest = history.writeIndex % kWindow;
        for (std::uint32_t i = 0; i <= 20; ++i) w[i] = samples[(oldest + i) % kWindow];
        for (std::uint32_t i = 296; i < kWindow; ++i) w[i] = samples[(oldest + i) % kWindow];
    }

    for (std::uint32_t c = 0; c < kTaperLength; ++c) w[kWindow - n + c] *= taper[kTaperRow][c];
    for (std::uint32_t c = 0; c < kTaperLength; ++c) w[kWindow - kTaperLength + c] *= taper[kTaperRow][24 + c];

    // Lag L = 4g + m pairs w[i - m] with w[i + 4g]; four lanes by i mod 4, each
    // in increasing i, folded as ((s0 + s1) + s2) + s3.
    float r[12];
    for (std::uint32_t g = 0; g < 3; ++g) {
        for (std::uint32_t m = 0; m < 4; ++m) {
            const std::uint32_t lag = 4 * g + m;
            const float* early = w - m;
            const float* late = w + 4 * g;
            float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            auto addRange = [&](std::uint32_t from, std::uint32_t to) {  // positions from..to-1, from % 4 == 0
                for (std::uint32_t i = from; i < to; ++i) lane[i & 3] = lane[i & 3] + early[i] * late[i];
            };
            if (n < kWindow) {
                addRange(0, kWindow - 4 * g);
                r[lag] = ((lane[0] + lane[1]) + lane[2]) + lane[3];
                continue;
            }
            if (history.rebuild) {
                float interior[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                for (std::uint32_t i = kHead; i < kInteriorEnd - 4 * g; ++i) {
                    interior[i & 3] = interior[i & 3] + early[i] * late[i];
                }
                history.lagSums[lag] = static_cast<double>(((interior[0] + interior[1]) + interior[2]) + interior[3]);
            }
            addRange(0, kHead);
            addRange(kInteriorEnd - 4 * g, kWindow - 4 * g);
            const float edge = ((lane[0] + lane[1]) + lane[2]) + lane[3];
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

    levinson<11>(r, coefficients);
}

void SingleQuadPredictor::update(ChannelHistory<float>& history) {
    constexpr std::uint32_t kWindow = 32;
    float* const w = windowEntry(0);
    const std::uint32_t n = std::min(history.count, kWindow);

    std::fill(w, w + (kWindow - n), 0.0f);
    for (std::uint32_t k = 0; k < n; ++k) {
        w[kWindow - n + k] = history.samples[(history.writeIndex - n + k) & (kWindow - 1)];
    }
    for (std::uint32_t k = 0; k < kTaperLength; ++k) w[kWindow - n + k] *= taper[kTaperRow][k];
    for (std::uint32_t k = 0; k < kTaperLength; ++k) w[kWindow - kTaperLength + k] *= taper[kTaperRow][32 - kTaperLength + k];

    float r[4];
    for (std::uint32_t lag = 0; lag <= 3; ++lag) {
        float partial[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (std::uint32_t j = 0; j < kWindow; ++j) partial[j & 3] = partial[j & 3] + w[j] * w[static_cast<std::int32_t>(j) - static_cast<std::int32_t>(lag)];
        r[lag] = ((partial[0] + partial[1]) + partial[2]) + partial[3];
    }
    history.rebuild = true;

    levinson<3>(r, coefficients);
}
