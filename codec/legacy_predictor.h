#pragma once
// The predictors of version-0 streams. Before every sample a channel predicts
// its next sample from its own newest decoded samples: 16 for the audio
// channels, 6 for the quad channel. The samples are windowed (Hamming), their
// autocorrelation is taken, a Levinson recursion yields the predictors of every
// order, and the order with the smallest prediction error predicts. Nothing of
// this travels in the stream, so every rounding step is part of the format:
// double precision, sums in the order written, each product rounded before it
// is added, a quotient (not a reciprocal) in the recursion.
//
// The window weights come from a single-precision cosine and are therefore not
// exact mirrors of each other; the stored values are the ones the stream was
// encoded with.

#include <cstddef>
#include <cstdint>

template <std::size_t N>
struct alignas(64) HammingWindowFilter {
    // 25/46 - 21/46 c_k, c_k the single-precision cosine of the single-precision
    // 2 pi k / (N - 1).
    alignas(64) double weights[N];

    HammingWindowFilter();
    // x[k] = x[k] w[k] in place.
    void apply(double* x) const {
        for (std::size_t k = 0; k < N; ++k) x[k] = x[k] * weights[k];
    }
    // x[k] = float(x[k] w[k]), the product in double.
    void applyFloat(float* x) const {
        for (std::size_t k = 0; k < N; ++k) x[k] = static_cast<float>(static_cast<double>(x[k]) * weights[k]);
    }
};

// State of one predictor over N samples; everything but the window, the scale
// and the zero entries is recomputed for every sample.
template <std::size_t N>
struct alignas(64) LegacyPredictorState {
    alignas(64) double frame[N] = {};            // the windowed history, oldest first
    alignas(64) double autocorrelation[N] = {};  // lags 0..N-1, times `scale`
    alignas(64) double orderError[N] = {};       // error power after each order
    // Row m (1..N-1) holds the order-m predictor in columns 1..m, column c
    // weighting the c-th newest sample; row 0 and column 0 stay 0.
    alignas(64) double coefficients[N][N] = {};
    HammingWindowFilter<N> window;
    double scale;  // 1/N

    LegacyPredictorState();

    // The prediction of the next sample from a ring of N samples whose oldest
    // sample (the slot the next one overwrites) is `writeIndex`; limited to
    // +-1.5 (a prediction that is not a number becomes -1.5).
    double predict(const double* history, std::uint32_t writeIndex);
};

extern template struct HammingWindowFilter<16>;
extern template struct HammingWindowFilter<6>;
extern template struct LegacyPredictorState<16>;
extern template struct LegacyPredictorState<6>;
