// The player's output side until the output path takes it over: the output
// step takes the active modulator's finished composite off its output buffers
// and goes no further, so the modulators keep running; the sound card gets
// silence.

#include <algorithm>

#include "player/quendrix_player.h"

void QuendrixPlayer::outputStep() {
    MPXModulator& modulator = activeModulator();
    if (modulator.takeOutput(compositeBlock_, phaseBlock_, kBlock) > 0) modulator.clearStreamReset();
}

Timestamp QuendrixPlayer::fillOutput(float* block, std::uint32_t count) {
    std::fill(block, block + count, 0.0f);
    return kNoTimestamp;
}
