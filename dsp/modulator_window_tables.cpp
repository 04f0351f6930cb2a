/*
 * Builds the three windows of one frame geometry in the constructor, after which nothing writes to
 * them again. The cross-fade T is assembled in a temporary array from its computed outer quarters
 * and their mirrored complements. The synthesis window is then T divided by the Hann-edged
 * analysis window, and the inverse table comes from the product of the two.
 */
#include "dsp/modulator_window_tables.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

ModulatorWindowTables::Design ModulatorWindowTables::modulatorDesign(std::uint32_t frameLength) {
    return Design{frameLength, 512, 0.006135923151542565, 0.0030679617f, std::bit_cast<float>(0x3F1C7FB5u)};
}

ModulatorWindowTables::ModulatorWindowTables(const Design& design)
    : frameLength_(design.frameLength),
      crossFade_(design.crossFade),
      analysis_(platform::alignedArray<float>(design.frameLength)),
      synthesis_(platform::alignedArray<float>(design.frameLength)),
      inverseCombined_(platform::alignedArray<float>(design.frameLength)) {
    const std::uint32_t n = frameLength_;
    const std::uint32_t x = crossFade_;
    // Two cross-fades must fit, so that the edges do not overlap and n - 2 * x cannot wrap; x must
    // be even because it is split into halves.
    if (x == 0 || x % 2 != 0 || n < 2 * x) throw std::invalid_argument("window geometry");
    const std::uint32_t hopLength = n - x;
    const std::uint32_t quarter = x / 2;
    float* a = analysis_.get();
    float* b = synthesis_.get();
    float* c = inverseCombined_.get();
    std::vector<float> t(n, 1.0f);
    std::fill(a, a + n, 1.0f);

    for (std::uint32_t i = 0; i < x; ++i) {
        const auto v = static_cast<float>(0.5 * (1.0 - std::cos((static_cast<double>(i) + 0.5) * design.hannStep)));
        a[i] = v;
        a[n - 1 - i] = v;
    }

    // The power-shaped outer quarters, in single precision with the cosine
    // taken in double; the last quarter from the last angles of a whole
    // 2·crossFade-point shape.
    const auto shape = [&](std::uint32_t k) {
        const float phi = static_cast<float>(2 * k + 1) * design.shapeStep;
        const auto cosine = static_cast<float>(std::cos(static_cast<double>(phi)));
        const float raised = std::pow(0.5f - 0.5f * cosine, 1.71f);
        return std::max(raised, 1e-13f) / design.shapeDivisor;
    };
    for (std::uint32_t k = 0; k < quarter; ++k) t[k] = shape(k);
    // For n = 8192 and x = 512, k runs from 768 to 1023 and lands on samples 7936 to 8191.
    for (std::uint32_t k = 3 * quarter; k < 2 * x; ++k) t[n - 2 * x + k] = shape(k);
    // Inner quarters mirror the outer ones of the other edge, so shifted copies add to 1.
    for (std::uint32_t j = 0; j < quarter; ++j) {
        t[quarter + j] = 1.0f - t[n - quarter + j];
        t[hopLength + j] = 1.0f - t[j];
    }

    for (std::uint32_t i = 0; i < n; ++i) {
        b[i] = t[i] / a[i];
        // The floor limits the gain to 100000 at the outermost samples, where T nearly vanishes.
        c[i] = 1.0f / std::max(a[i] * b[i], 1e-5f);
    }
}
