#pragma once
// The spectral shrink of the quantisation-cell refinement: one pass over the
// packed spectrum of an M-point real frame (bins 0 … M/2 at floats 2k, 2k + 1).
// Each bin's magnitude μ (√(re² + im²) + 1e-10) falls by `shrink` but never
// below the bin's floor and never rises: the bin is scaled by
// min(1, max(floor, μ − shrink) / μ), its phase kept.
//
// Pass 0 reads the source spectrum from `floors`, writes the shrunk bins into
// `spectrum` and leaves in both floats of every bin of `floors` that bin's floor
// μ·min(1, slope·max(0, (μ − knee)/μ)): 0 up to the knee, rising with `slope`
// above it, and μ itself for a strong bin. Later passes shrink `spectrum` in
// place against those floors.
//
// Every pass covers whole groups of eight floats, floats 0 … M + 7, so both
// arrays need room for M + 8 floats; what lands past float M + 1 is scratch.
// The zero-frequency bin is treated like every other bin in every pass.

#include <cstdint>

namespace spectral_gain {

inline constexpr std::uint32_t kSlack = 8;

// The portable form and, where the processor has them, a 256-bit (AVX2) and a
// 128-bit (SSE2) form; all three give the same results, bit for bit.
void shrinkPortable(float shrink, float knee, float slope, float* spectrum, std::uint32_t length, int pass,
                    float* floors);
void shrinkAvx2(float shrink, float knee, float slope, float* spectrum, std::uint32_t length, int pass,
                float* floors);
void shrinkSse2(float shrink, float knee, float slope, float* spectrum, std::uint32_t length, int pass,
                float* floors);
// The form this processor runs best.
void shrink(float shrink, float knee, float slope, float* spectrum, std::uint32_t length, int pass, float* floors);

// ⌊M·fraction + 0.5⌋ in single precision: a band edge in quarter-rate bins.
std::uint32_t edgeBin(std::uint32_t length, float fraction);

// How much the packed spectrum of an M-point frame holds at 0.4 … 4 kHz
// (bins M/120 … M/12, each magnitude once) and at 6 … 16 kHz (bins M/8 … M/3,
// weighted from 1/count up to 1), at a quarter of 192 kHz; both start at 1.
struct BandLevels {
    float low;
    float high;
};
BandLevels bandLevels(const float* spectrum, std::uint32_t length);

}  // namespace spectral_gain
