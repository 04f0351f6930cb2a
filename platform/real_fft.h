#pragma once
// Single-precision FFT of real frames, prepared once per process for orders 1
// to 16 (N = 2^order), and the vector sine and cosine of the signal path.
//
// Packed spectrum: N + 2 floats, bin k (k = 0..N/2) with its real part at float
// 2k and its imaginary part at float 2k + 1.
// - forward: X[k] = sum over n of x[n] e^(-2 pi i k n / N), unscaled. Writes an
//   exact 0 into floats 1 and N + 1 and nothing past float N + 1.
// - inverse: scaled by 1/N. Ignores floats 1 and N + 1 (the imaginary parts of
//   the zero-frequency and half-rate bins) but uses the real part at float N.
//   Writes N samples.
// Bin k keeps its meaning between orders, so an inverse of a lower or higher
// order over the leading bins of a spectrum resamples the band-limited signal.
//
// Transforms run on any thread at the same time, each caller with its own work
// area of `workSize()` bytes. A transform whose order is not prepared, or which
// gets no work area, leaves its data unchanged and returns false; callers on
// the signal path need not look at the result.

#include <cstddef>

namespace platform {

class RealFft {
public:
    static constexpr int kMinOrder = 1;
    static constexpr int kMaxOrder = 16;

    // How hard `prepare` looks for fast transforms. `estimate` picks them by
    // rule in milliseconds, and every run then gets the same bits. `measure`
    // times candidates for the larger orders (a few seconds at start-up,
    // bounded per order) and runs them markedly faster, but which one wins can
    // change from run to run, and with it the last bits of the results.
    enum class Effort { estimate, measure };

    // Prepares every order on the first call and counts the callers; `release`
    // frees the prepared transforms when the last caller is gone. The first
    // caller's effort holds until then. An order that
    // cannot be prepared sets the process's last-error text and stays empty;
    // the others are prepared all the same. Prepare before any transform runs
    // and release after the last one: the table is only read in between.
    static void prepare(Effort effort = Effort::estimate);
    static void release();
    static bool isPrepared(int order);

    // Size in bytes of the work area that every order can use.
    static std::size_t workSize();

    // A 64-byte aligned area of `size` bytes, or null for size 0 or when memory
    // runs out. `releaseWorkArea` ignores null.
    static void* allocateWorkArea(std::size_t size);
    static void releaseWorkArea(void* area);

    // In place: `buffer` holds N samples and has room for N + 2 floats.
    static bool forward(int order, float* buffer, void* work);
    static bool inverse(int order, float* buffer, void* work);
    // From `source` (N samples) into `destination` (N + 2 floats); the source is
    // not written.
    static bool forwardTo(int order, const float* source, float* destination, void* work);
    // From `source` (N + 2 floats) into `destination` (N samples); the source is
    // not written, so a caller can keep using its spectrum.
    static bool inverseTo(int order, const float* source, float* destination, void* work);
};

// Element by element sine and cosine, evaluated in double precision and rounded
// once, so every build and processor gives the same floats. `in` and `out` may
// be the same array.
void sinVector(const float* in, float* out, std::size_t count);
void cosVector(const float* in, float* out, std::size_t count);

namespace real_fft_testing {
// Makes the next preparation fail for one order (0 for none), so that the
// failure path can be exercised.
void failPreparationOf(int order);
}  // namespace real_fft_testing

}  // namespace platform
