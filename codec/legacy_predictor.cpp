/*
 * Predicts one sample from a ring of N past ones by linear prediction, redoing the whole analysis
 * on each call. Windowed samples give the autocorrelation, the recursion turns that into one
 * predictor per order, and the order with the least error is applied to the unwindowed history.
 * The arrays are scratch space, so an object serves one thread at a time.
 */
#include "codec/legacy_predictor.h"

#include <algorithm>

namespace {

// The 16-point window as the encoder computes it. The 6-point window of the
// quad channel is every third of these weights.
constexpr double kWindow16[16] = {
    0.08695652173913043, 0.12642491252525995, 0.2380056122074956,  0.40240529503511346,
    0.5911977976236654,  0.7717391576455986,  0.9128121370854585,  0.9900239161823106,
    0.9900238889714945,  0.9128120826638263,  0.7717390896185584,  0.5911977193925692,
    0.40240522700807324, 0.23800553057504736, 0.12642485810362775, 0.08695652173913043,
};

// The smallest normal double, added to every error before it divides.
constexpr double kErrorGuard = 2.2250738585072014e-308;
constexpr double kClip = 1.5;

}  // namespace

template <std::size_t N>
HammingWindowFilter<N>::HammingWindowFilter() {
    static_assert(N == 16 || N == 6, "the windows of 16 and 6 points exist");
    // Gives 1 for 16 points and 3 for 6 points, which then take entries 0, 3, 6, 9, 12 and 15.
    constexpr std::size_t step = 15 / (N - 1);
    for (std::size_t k = 0; k < N; ++k) weights[k] = kWindow16[k * step];
}

template <std::size_t N>
LegacyPredictorState<N>::LegacyPredictorState() : scale(1.0 / static_cast<double>(N)) {}

template <std::size_t N>
double LegacyPredictorState<N>::predict(const double* history, std::uint32_t writeIndex) {
    const std::uint32_t p = writeIndex % N;
    for (std::size_t k = 0; k < N; ++k) frame[k] = history[(p + k) % N];
    window.apply(frame);

    double* const r = autocorrelation;
    for (std::size_t lag = 0; lag < N; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i + lag < N; ++i) sum = sum + frame[i] * frame[i + lag];
        r[lag] = sum * scale;
    }

    double* const e = orderError;
    e[0] = r[0];
    for (std::size_t m = 0; m + 1 < N; ++m) {
        double acc = 0.0;
        for (std::size_t j = 1; j <= m; ++j) acc = acc + coefficients[m][j] * r[m + 1 - j];
        // With an all-zero history both numerator and e[m] are 0; the guard makes the quotient 0
        // instead of NaN, and the prediction comes out as 0.
        const double k = (r[m + 1] - acc) / (e[m] + kErrorGuard);
        for (std::size_t j = 1; j <= m; ++j) {
            coefficients[m + 1][j] = coefficients[m][j] - k * coefficients[m][m + 1 - j];
        }
        coefficients[m + 1][m + 1] = k;
        e[m + 1] = (1.0 - k * k) * e[m];
    }

    // Strictly smaller only: ties keep the lower order, a NaN never wins.
    std::size_t order = 0;
    // Order 0 has only zero coefficients, so it predicts 0 when no higher order lowers the error.
    for (std::size_t m = 1; m < N; ++m) {
        if (e[m] < e[order]) order = m;
    }

    double s = 0.0;
    // Column j reads the slot j places before p, so j = 1 is the newest sample.
    for (std::size_t j = 0; j <= order; ++j) s = s + coefficients[order][j] * history[(p + N - j) % N];
    s = kClip < s ? kClip : s;
    // A NaN passes the upper limit unchanged, since its comparison is false, and is caught here by
    // s != s.
    return (-kClip > s || s != s) ? -kClip : s;
}

template struct HammingWindowFilter<16>;
template struct HammingWindowFilter<6>;
template struct LegacyPredictorState<16>;
template struct LegacyPredictorState<6>;
