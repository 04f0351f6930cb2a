/*
 * Lowers the weaker bins of an interleaved complex spectrum and sums the magnitudes of two bands.
 * Pass 0 of shrink takes its source bins from floors, writes the scaled bins to spectrum and
 * overwrites the source with one floor per bin; any other pass scales spectrum again in place
 * against those floors, so pass 0 must run first. The portable, SSE2 and AVX2 kernels follow the
 * same steps in groups of 2, 4 and 8 floats. They run on into the kSlack floats past length, so
 * both buffers need that room.
 */
#include "dsp/band_gain_kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/cpu_probe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QX_HAVE_VECTOR_KERNELS 1
#endif

namespace spectral_gain {

namespace {

// Added to each magnitude so that the divisions by it stay defined for a silent bin.
constexpr float kMagnitudeOffset = 1e-10f;

// The floor is 0 up to the knee, then grows with the relative excess until it reaches the
// magnitude itself. With knee 1 and slope 2, a magnitude of 1.25 gets 1.25 * 0.4 = 0.5, and from 2
// upwards the floor equals the magnitude, so pass 0 leaves such a bin alone.
float binFloor(float m, float knee, float slope) {
    return m * std::min(1.0f, slope * std::max(0.0f, (m - knee) / m));
}

// The target magnitude is m - shrink, but not below the floor: m 1.25, floor 0.5 and shrink 1 give
// 0.5 / 1.25 = 0.4. The cap at 1 keeps a later pass from raising a bin that lies under its stored
// floor.
float binGain(float m, float floor, float shrink) { return std::min(1.0f, std::max(floor, m - shrink) / m); }

// A squared magnitude below the smallest normal float counts as silence.
float magnitude(const float* bin) {
    const float power = bin[0] * bin[0] + bin[1] * bin[1];
    return power < std::numeric_limits<float>::min() ? 0.0f : std::sqrt(power);
}

}  // namespace

// Rounds to the nearest bin: a length of 4096 gives the edges 34, 341, 512 and 1365 for the
// fractions used in bandLevels.
std::uint32_t edgeBin(std::uint32_t length, float fraction) {
    return static_cast<std::uint32_t>(static_cast<float>(length) * fraction + 0.5f);
}

BandLevels bandLevels(const float* spectrum, std::uint32_t length) {
    const std::uint32_t b1 = edgeBin(length, 1.0f / 120.0f), b2 = edgeBin(length, 1.0f / 12.0f);
    const std::uint32_t b3 = edgeBin(length, 0.125f), b4 = edgeBin(length, 1.0f / 3.0f);
    // Both sums start at 1, so neither is zero for a silent spectrum.
    BandLevels levels{1.0f, 1.0f};
    for (std::uint32_t k = b1; k < b2; ++k) levels.low += magnitude(spectrum + 2 * k);
    if (b3 < b4) {
        const auto count = static_cast<float>(b4 - b3);
        for (std::uint32_t j = 0; j < b4 - b3; ++j) {
            // The weight climbs linearly to 1 at the top bin: for length 4096 it runs from 1/853
            // at bin 512 to 853/853 at bin 1364.
            levels.high += (static_cast<float>(j + 1) / count) * magnitude(spectrum + 2 * (b3 + j));
        }
    }
    return levels;
}

void shrinkPortable(float shrink, float knee, float slope, float* spectrum, std::uint32_t length, int pass,
                    float* floors) {
    const std::uint32_t pairs = (length + kSlack) / 2;
    if (pass == 0) {
        for (std::uint32_t k = 0; k < pairs; ++k) {
            // Both parts are read before the floors are stored, because the source bin and its
            // floor share the same two slots.
            const float re = floors[2 * k], im = floors[2 * k + 1];
            const float m = std::sqrt(re * re + im * im) + kMagnitudeOffset;
            const float f = binFloor(m, knee, slope);
            const float g = binGain(m, f, shrink);
            spectrum[2 * k] = re * g;
            spectrum[2 * k + 1] = im * g;
            // The floor goes into both slots because the vector kernels load one floor per float;
            // the portable later pass reads only the first.
            floors[2 * k] = f;
            floors[2 * k + 1] = f;
        }
        return;
    }
    for (std::uint32_t k = 0; k < pairs; ++k) {
        const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
        const float m = std::sqrt(re * re + im * im) + kMagnitudeOffset;
        // A bin that pass 0 brought down to its floor stays there: magnitude 0.5 with floor 0.5
        // gives a gain of 1, whatever the positive shrink.
        const float g = binGain(m, floors[2 * k], shrink);
        spectrum[2 * k] = re * g;
        spectrum[2 * k + 1] = im * g;
    }
}

#ifdef QX_HAVE_VECTOR_KERNELS
// The target attribute allows AVX2 instructions in this function alone, so it may be called only
// on a CPU that has them; shrink asks before it does.
__attribute__((target("avx2"))) void shrinkAvx2(float shrink, float knee, float slope, float* spectrum,
                                                std::uint32_t length, int pass, float* floors) {
    // Eight floats are four bins. The division truncates, so up to seven floats at the end of
    // length + kSlack stay untouched, where the portable loop leaves at most one.
    const std::uint32_t groups = (length + kSlack) / 8;
    const __m256 offset = _mm256_set1_ps(kMagnitudeOffset);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 a = _mm256_set1_ps(shrink);
    const __m256 b = _mm256_set1_ps(knee);
    const __m256 c = _mm256_set1_ps(slope);
    for (std::uint32_t g = 0; g < groups; ++g) {
        float* x = spectrum + 8 * g;
        float* p = floors + 8 * g;
        const __m256 source = _mm256_loadu_ps(pass == 0 ? p : x);
        // Squares of re and im, then each pair's sum in both of its lanes.
        const __m256 sq = _mm256_mul_ps(source, source);
        // Swaps the neighbours in each pair: squares 9 and 16 become 16 and 9, both lanes add up
        // to 25, and re and im then share the magnitude 5 and one gain.
        const __m256 swapped = _mm256_permute_ps(sq, 0xB1);
        const __m256 m = _mm256_add_ps(_mm256_sqrt_ps(_mm256_add_ps(sq, swapped)), offset);
        __m256 floor;
        if (pass == 0) {
            const __m256 rel = _mm256_max_ps(zero, _mm256_div_ps(_mm256_sub_ps(m, b), m));
            floor = _mm256_mul_ps(m, _mm256_min_ps(one, _mm256_mul_ps(c, rel)));
            // Overwriting the source here is harmless, since its values are already held in a
            // register for the final multiplication.
            _mm256_storeu_ps(p, floor);
        } else {
            floor = _mm256_loadu_ps(p);
        }
        const __m256 gain = _mm256_min_ps(one, _mm256_div_ps(_mm256_max_ps(floor, _mm256_sub_ps(m, a)), m));
        _mm256_storeu_ps(x, _mm256_mul_ps(source, gain));
    }
}

__attribute__((target("sse2"))) void shrinkSse2(float shrink, float knee, float slope, float* spectrum,
                                                std::uint32_t length, int pass, float* floors) {
    // Four floats are two bins here, and up to three floats at the end stay untouched.
    const std::uint32_t groups = (length + kSlack) / 4;
    const __m128 offset = _mm_set1_ps(kMagnitudeOffset);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    const __m128 a = _mm_set1_ps(shrink);
    const __m128 b = _mm_set1_ps(knee);
    const __m128 c = _mm_set1_ps(slope);
    for (std::uint32_t g = 0; g < groups; ++g) {
        float* x = spectrum + 4 * g;
        float* p = floors + 4 * g;
        const __m128 source = _mm_loadu_ps(pass == 0 ? p : x);
        // Squares of re and im, then each pair's sum in both of its lanes.
        const __m128 sq = _mm_mul_ps(source, source);
        const __m128 swapped = _mm_shuffle_ps(sq, sq, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 m = _mm_add_ps(_mm_sqrt_ps(_mm_add_ps(sq, swapped)), offset);
        __m128 floor;
        if (pass == 0) {
            const __m128 rel = _mm_max_ps(zero, _mm_div_ps(_mm_sub_ps(m, b), m));
            floor = _mm_mul_ps(m, _mm_min_ps(one, _mm_mul_ps(c, rel)));
            _mm_storeu_ps(p, floor);
        } else {
            floor = _mm_loadu_ps(p);
        }
        const __m128 gain = _mm_min_ps(one, _mm_div_ps(_mm_max_ps(floor, _mm_sub_ps(m, a)), m));
        _mm_storeu_ps(x, _mm_mul_ps(source, gain));
    }
}
#else
// Without the x86 intrinsics both vector names still exist and forward to the portable loop, so
// callers need no condition of their own.
void shrinkAvx2(float shrink, float knee, float slope, float* spectrum, std::uint32_t length, int pass,
                float* floors) {
    shrinkPortable(shrink, knee, slope, spectrum, length, pass, floors);
}

void shrinkSse2(float shrink, float knee, float slope, float* spectrum, std::uint32_t length, int pass,
                float* floors) {
    shrinkPortable(shrink, knee, slope, spectrum, length, pass, floors);
}
#endif

void shrink(float a, float knee, float slope, float* spectrum, std::uint32_t length, int pass, float* floors) {
    // A CPU with AVX2 also has SSE2, so the wider kernel must be asked for first or it would not
    // be reached.
    if (useAvx2Kernels()) {
        shrinkAvx2(a, knee, slope, spectrum, length, pass, floors);
    } else if (useSse2Kernels()) {
        shrinkSse2(a, knee, slope, spectrum, length, pass, floors);
    } else {
        shrinkPortable(a, knee, slope, spectrum, length, pass, floors);
    }
}

}  // namespace spectral_gain
