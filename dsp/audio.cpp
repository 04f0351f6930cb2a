/*
 * Appends input blocks to a wrapping history, splits a shared scratch block into regions and
 * derives the dependent sizes from a transform order. The history buffer belongs to the owner and
 * must hold historyCapacity floats, also after setGeometry has changed that number.
 */
#include "dsp/audio.h"

#include <cstddef>

void Audio::reset() {
    frameStarted = false;
    framePosition = 0;
    frameCount = 0;
    framePending = 0;
}

void Audio::process() {
    if (historyLength <= 0 || input == nullptr || history == nullptr) {
        return;
    }
    // The ring is two slots longer than a block, so each append starts two slots before the
    // previous one, modulo the capacity.
    std::int32_t index = historyWrite;
    for (std::int32_t i = 0; i < historyLength; ++i) {
        history[index] = input[i];
        if (++index == historyCapacity) {
            index = 0;
        }
    }
    historyWrite = index;
}

void Audio::setFftWorkArea(const FftWorkArea& area) {
    scratchArea = area.scratch;
    if (area.scratch != nullptr) {
        auto* base = static_cast<std::byte*>(area.scratch);
        scratchA = reinterpret_cast<float*>(base + kScratchOffsetA);
        scratchB = reinterpret_cast<float*>(base + kScratchOffsetB);
    } else {
        scratchA = nullptr;
        scratchB = nullptr;
    }
    fftWorkArea = area.fftBuffer;
}

void Audio::setGeometry(std::int32_t order) {
    fftOrder = order;
    fftSize = std::int32_t{1} << order;
    fftMask = fftSize - 1;
    binCount = fftSize / 2;
    binMask = binCount - 1;
    // Order 13 with overlapShift 2 gives 4096 bins, a hop of 1024, a history of 14336 in a ring of
    // 14338, and a span of 12288.
    hopSize = binCount >> overlapShift;
    bufferLength = 2 * fftSize;
    historyLength = 2 * (fftSize - hopSize);
    historyCapacity = historyLength + 2;
    historyLast = historyLength + 1;
    spanLength = 2 * fftSize - 4 * hopSize;
    historyWrite = 0;
}
