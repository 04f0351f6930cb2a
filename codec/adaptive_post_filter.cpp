#include "codec/adaptive_post_filter.h"

#include <bit>
#include <cmath>

const float postFilterLevelWeight = std::bit_cast<float>(0x3C23D700u);
const float postFilterRatioScale = std::bit_cast<float>(0x3FE8BA2Eu);

namespace {

// min and max as the filter defines them: a value that is not a number yields
// the second operand.
float minOf(float a, float b) { return a < b ? a : b; }
float maxOf(float a, float b) { return a > b ? a : b; }

// A run-away state value is cleared; one just inside the negative bound is
// pulled up to -3.9e27. There is no matching ceiling on the positive side.
template <typename T>
void guard(T& value) {
    const T bound = T(4e27);
    const T floor = T(-3.9e27);
    if (!(value > -bound && value < bound)) {
        value = T(0);
    } else if (value < floor) {
        value = floor;
    }
}

void guard(FilterHistory& history) {
    for (double& v : history.inputs) guard(v);
    for (double& v : history.outputs) guard(v);
}

void shift(FilterHistory& history) {
    for (int i = 0; i < 4; ++i) {
        history.inputs[i] = history.inputs[i + 1];
        history.outputs[i] = history.outputs[i + 1];
    }
}

}  // namespace

void AdaptivePostFilter::process(float* samples, std::uint32_t count) {
    guard(highLevel);
    guard(bandLevel);
    guard(lastInput);
    guard(bandPass);
    guard(highPass);

    float inverseBand = 1.0f / maxOf(bandLevel, 0.001f);
    for (std::uint32_t i = 0; i < count; ++i) {
        const float x = samples[i];
        const float ratio = (inverseBand * postFilterRatioScale) * highLevel;
        float divisor = 1.0f;
        if (!(ratio < 1.0f)) {
            const float q = ((18.0f + ratio) + ratio) / ((ratio * 11.0f) + 9.0f);
            divisor = q + (1.0f - q) * q;
        }
        const float y = ((x - lastInput) / maxOf(divisor, 0.001f)) + lastInput;
        lastInput = x;
        samples[i] = y;

        shift(highPass);
        double* a = highPass.inputs;
        double* b = highPass.outputs;
        a[1] = static_cast<double>(y) / 1.644764842;
        b[1] = (a[1] - a[0]) + 0.2159792992 * b[0];
        highLevel = minOf((std::fabs(static_cast<float>(b[1])) * postFilterLevelWeight) + (highLevel * 0.99f), 1.0f);

        shift(bandPass);
        a = bandPass.inputs;
        b = bandPass.outputs;
        a[4] = static_cast<double>(y) / 28.70646992;
        b[4] = a[4] - 2.0 * a[2] + 2.465807258 * b[1] - 4.2731170649 * b[2] + 3.3547207868 * b[3] + a[0] -
               0.548193795 * b[0];
        bandLevel = minOf((std::fabs(static_cast<float>(b[4])) * postFilterLevelWeight) + (bandLevel * 0.99f), 1.0f);

        inverseBand = 1.0f / maxOf(bandLevel, 0.001f);
    }
}
