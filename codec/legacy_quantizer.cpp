#include "codec/legacy_quantizer.h"

#include <cmath>

namespace {

// 576 kbit/s, the largest bitrate of a version-0 stream, gives u = 8; the
// tables of larger K would not fit their 4096 entries.
constexpr std::uint32_t kLargestShift = 8;

}  // namespace

std::uint32_t legacyShift(std::uint32_t bitrate) {
    if (bitrate < 64) return 0;
    // The difference is converted to single precision, the rest is double.
    const double x = static_cast<double>(static_cast<float>(bitrate - 64u)) / 64.0 + 0.5;
    const auto u = static_cast<std::uint32_t>(x);
    return u < kLargestShift ? u : kLargestShift;
}

std::uint32_t fillLegacyLevels(double* levels, std::uint32_t turnover) {
    const double k = static_cast<double>(turnover);
    std::uint32_t count = 0;
    double v = 0.0;
    while (count < LegacyQuantizer<1>::kCapacity) {
        levels[count++] = v;
        double s = std::sqrt(0.1 * (v * v) + 0.9 * (k * k));
        if (!(s > v)) s = v;
        if (v < k) s = k;
        v = v + s / k;
        if (!(v <= 65536.0)) break;
    }
    return count;
}

std::uint32_t legacyCodeWidth(std::uint32_t count) {
    std::uint32_t bits = 0;
    while (bits < 32 && (std::uint64_t{1} << bits) < count) ++bits;
    return bits;
}

template <int Variant>
std::uint32_t LegacyQuantizer<Variant>::fill(std::uint32_t turnover) {
    levelCount = fillLegacyLevels(levels, turnover);
    return levelCount;
}

template struct LegacyQuantizer<1>;
