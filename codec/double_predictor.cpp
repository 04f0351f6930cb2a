#include "codec/double_predictor.h"

#include <algorithm>

namespace {

constexpr double kEnergyFloorWide = 0x1p-1022;  // the smallest normal double: keeps every reciprocal finite

double floored(double e) { return e > kEnergyFloorWide ? e : kEnergyFloorWide; }

// Levinson-Durbin recursion over r[0..P] into rows 1..P of c: the reciprocal
// of the floored error, then a product; the error itself is never floored.
template <std::size_t P>
void levinson(const double* r, double (&c)[P + 1][P + 1]) {
    double g = 1.0 / floored(r[0]);
    const double k1 = g * r[1];
    c[1][1] = k1;
    double error = (1.0 - k1 * k1) * r[0];
    for (std::size_t p = 1; p < P; ++p) {
        g = 1.0 / floored(error);
        double acc = 0.0;
        for (std::size_t j = 1; j <= p; ++j) acc = acc + c[p][j] * r[p + 1 - j];
        const double k = (r[p + 1] - acc) * g;
        for (std::size_t j = 1; j <= p; ++j) c[p + 1][j] = c[p][j] - k * c[p][p + 1 - j];
        c[p + 1][p + 1] = k;
        error = (1.0 - k * k) * error;
    }
}

// Copies the newest n samples of a ring of L slots (L a power of two) into
// window entries L - n .. L - 1, zeros in front.
template <std::uint32_t L>
void fillWindow(double* w, const DoubleChannelHistory& history, std::uint32_t n) {
    std::fill(w, w + (L - n), 0.0);
    const std::uint32_t start = history.writeIndex - n;
    for (std::uint32_t k = 0; k < n; ++k) w[L - n + k] = history.samples[(start + k) & (L - 1)];
}

}  // namespace

std::uint32_t doubleChannelTaperRow(std::uint32_t n) { return n >= 16 && n <= 31 ? n / 2 : 16; }

std::uint32_t doubleQuadTaperRow(std::uint32_t n) {
    // n - 6 is unsigned: a window below 6 samples wraps to the widest row.
    return 3 + std::min<std::uint32_t>(16, n - 6) / 2;
}

void DoubleChannelPredictor::update(const DoubleChannelHistory& history) {
    constexpr std::uint32_t kWindow = 128;
    double* const w = windowEntry(0);
    const std::uint32_t n = std::min(history.count, kWindow);
    fillWindow<kWindow>(w, history, n);

    const std::uint32_t row = doubleChannelTaperRow(n);
    for (std::uint32_t k = 0; k < kTaperLength; ++k) w[kWindow - n + k] *= taper[row][k];
    for (std::uint32_t k = 0; k < kTaperLength; ++k) w[kWindow - kTaperLength + k] *= taper[row][32 - kTaperLength + k];

    // Lags in blocks of four; each lag of block b sums its products in four
    // lanes by window index modulo 4, from index 4b on (the products that reach
    // a leading guard add 0), then adds the lanes in order.
    double r[16];
    for (std::uint32_t block = 0; block < 4; ++block) {
        for (std::uint32_t lane = 0; lane < 4; ++lane) {
            const std::uint32_t lag = 4 * block + lane;
            const double* const late = w;
            const double* const early = w - lag;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (std::uint32_t i = 4 * block; i < kWindow; i += 4) {
                s0 = s0 + late[i] * early[i];
                s1 = s1 + late[i + 1] * early[i + 1];
                s2 = s2 + late[i + 2] * early[i + 2];
                s3 = s3 + late[i + 3] * early[i + 3];
            }
            r[lag] = ((s0 + s1) + s2) + s3;
        }
    }
    levinson<15>(r, coefficients);
}

double DoubleChannelPredictor::predict(const DoubleChannelHistory& history) const {
    const double* const c = coefficients[kOrder];
    double p = 0.0;
    for (std::uint32_t j = 1; j <= kOrder; ++j) p = p + c[j] * history.samples[(history.writeIndex - j) & 127u];
    return p;
}

void DoubleQuadPredictor::update(const DoubleChannelHistory& history) {
    constexpr std::uint32_t kWindow = 64;
    double* const w = windowEntry(0);
    const std::uint32_t n = std::min(history.count, kWindow);
    fillWindow<kWindow>(w, history, n);

    const std::uint32_t row = doubleQuadTaperRow(n);
    for (std::uint32_t k = 0; k < kTaperLength; ++k) w[kWindow - n + k] *= taper[row][k];
    for (std::uint32_t k = 0; k < kTaperLength; ++k) w[kWindow - kTaperLength + k] *= taper[row][32 - kTaperLength + k];

    // Two lanes per lag, even and odd window index.
    double r[6];
    for (std::uint32_t lag = 0; lag <= kOrder; ++lag) {
        const double* const early = w - lag;
        double even = 0.0, odd = 0.0;
        for (std::uint32_t j = 0; j < kWindow; j += 2) {
            even = even + w[j] * early[j];
            odd = odd + w[j + 1] * early[j + 1];
        }
        r[lag] = even + odd;
    }
    levinson<5>(r, coefficients);
}

double DoubleQuadPredictor::predict(const DoubleChannelHistory& history) const {
    const double* const c = coefficients[kOrder];
    double p = 0.0;
    for (std::uint32_t j = 1; j <= kOrder; ++j) p = p + c[j] * history.samples[(history.writeIndex - j) & 63u];
    return p;
}
