#include "web/level_readout.h"
#include "runtime/display_history.h"

#include <array>
#include <cmath>


namespace web {

float peakLevel(DisplayHistory& history, int column) {
    std::array<float, kLevelWindow> window;
    const std::int32_t start = history.displayPosition() - kLevelWindow - kLevelLag;
    if (!history.readWindow(column, start, kLevelWindow, window.data())) return 0.0f;
    float peak = 0.0f;
    for (const float sample : window) {
        const float magnitude = std::fabs(sample);
        // Not "peak = max": a sample that is no number shows as such.
        if (!(peak > magnitude)) peak = magnitude;
    }
    return peak;
}

Level levelOf(float peak) {
    Level level;
    level.value = peak * 0.000030517578125f;
    const float floored = level.value > 0.000001f ? level.value : 0.000001f;
    level.decibels = 20.0f * std::log(floored) / 2.3025851f;
    return level;
}

}  // namespace web
