// The player's output side until the output path takes it over: the output
// step takes the active modulator's finished composite off its output buffers
// and drops it, so the modulators keep running; the sound card gets silence.

#include <algorithm>

#include "player/quendrix_player.h"

void QuendrixPlayer::outputStep() { activeModulator().discardOutput(kBlock); }

Timestamp QuendrixPlayer::fillOutput(float* block, std::uint32_t count) {
    std::fill(block, block + count, 0.0f);
    return kNoTimestamp;
}
