#include "codec/rate_control.h"

#include <algorithm>
#include <cmath>

namespace {

struct Pow2Tables {
    double wide[66];
    float narrow[66];
    Pow2Tables() {
        for (int i = 0; i < 66; ++i) {
            wide[i] = std::exp2(static_cast<double>(i) / 64.0);
            narrow[i] = static_cast<float>(wide[i]);
        }
    }
};

const Pow2Tables& pow2Tables() {
    static const Pow2Tables tables;
    return tables;
}

float maxOf(float a, float b) { return a > b ? a : b; }

}  // namespace

const float* singlePow2Table() { return pow2Tables().narrow; }
const double* doublePow2Table() { return pow2Tables().wide; }

std::int32_t tableIndexForBitrate(std::uint32_t br) {
    if (br < 200) return 0;
    if (br < 264) return 1;
    if (br < 328) return 2;
    if (br < 424) return 3;
    if (br < 528) return 4;
    if (br < 616) return 5;
    if (br < 712) return 6;
    return 7;
}

float pow2Single(float z) {
    const float* table = singlePow2Table();
    const auto whole = static_cast<std::int32_t>(z);  // toward zero
    float fraction = z - static_cast<float>(whole);
    float factor = 1.0f;
    if (whole > 0) {
        factor = std::ldexp(1.0f, whole);
    } else if (whole < 0) {
        factor = 1.0f / std::ldexp(1.0f, -whole);
    }
    if (fraction < 0.0f) {
        fraction = fraction + 1.0f;
        factor = factor * 0.5f;
    }
    const float scaled = fraction * 64.0f;
    const auto i = static_cast<std::int32_t>(scaled);
    const float t = scaled - static_cast<float>(i);
    const double low = (1.0 - static_cast<double>(t)) * static_cast<double>(table[i]);
    const float high = t * table[i + 1];
    const auto interpolated = static_cast<float>(low + static_cast<double>(high));
    return factor * interpolated;
}

float singleStepFactor(std::uint32_t br, bool levelMode) {
    const auto rate = static_cast<std::int32_t>(br);
    const float x = static_cast<float>(rate) * 1000.0f / 38400.0f * 0.5f - 0.35f;
    const float p = pow2Single(x);
    const float g = ((1.0f + maxOf(0.0f, static_cast<float>(rate - 320) * 0.2f / 480.0f)) +
                     maxOf(0.0f, static_cast<float>(rate - 576) * 0.25f / 224.0f)) +
                    maxOf(0.0f, static_cast<float>(rate - 688) * 0.3f / 112.0f);
    float s = 4.0f / p * g;
    if (rate < 320) {
        // Quendrix+ streams below 320 kbit/s get a cubic correction.
        constexpr float c3 = -3.2584901e-06f;
        constexpr float c1 = 0.872836f;
        const float cube = c3 * static_cast<float>(rate * rate * rate);
        const float linear = c1 * static_cast<float>(rate);
        const double polynomial = static_cast<double>(cube) + 0.00291719 * static_cast<double>(static_cast<float>(rate * rate)) -
                                  static_cast<double>(linear) + 90.35299682617188 - 1.016270637512207;
        const auto mn = static_cast<float>(1.0 + polynomial / 100.0);
        if (levelMode) {
            const float mp = mn + static_cast<float>(std::max(0, rate - 77)) * 0.065f / 211.0f;
            s = s * mp;
        } else {
            s = s * mn;
        }
    }
    return s;
}

std::int32_t effectiveBits(std::uint32_t version, bool levelMode, std::int32_t budget, std::int32_t used,
                           std::int32_t cap, std::int32_t& reservoir) {
    // Kept in 64 bits and saturated: a stream that keeps overspending must not
    // overflow the reservoir.
    const std::int64_t sum = static_cast<std::int64_t>(reservoir) + budget - used;
    std::int64_t r = std::min<std::int64_t>(sum, cap);
    r = std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX);
    auto R = static_cast<std::int32_t>(r);
    if (version < 2) {
        reservoir = R;
        // Saturated like the later versions: a reservoir driven far below zero
        // must not wrap the count negative and shrink the multipliers.
        const std::int64_t e = std::max<std::int64_t>(static_cast<std::int64_t>(used) - R, (3LL * used) / 4);
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(e, INT32_MIN, INT32_MAX));
    }
    if (levelMode && R > 0) R = 0;
    reservoir = R;
    const std::int64_t floor = -static_cast<std::int64_t>(budget);
    std::int64_t parts[5];
    std::int64_t rest = R;
    for (std::int64_t& part : parts) {
        part = std::max(rest, floor);
        rest -= part;
    }
    const std::int64_t d = parts[0] / 32 + parts[1] / 16 + parts[2] / 8 + parts[3] / 4 + parts[4] / 2;
    std::int64_t e = used;
    if (R > 0 && used > budget) {
        e = std::max<std::int64_t>(used - d, budget);
    } else if (R < 0) {
        e = used - d;
    }
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(e, INT32_MIN, INT32_MAX));
}

float stepChangeFactor(float y) {
    float m = pow2Single(y);
    m = maxOf(m, 0.75f);
    return m + maxOf(0.0f, m - 6.0f);
}
