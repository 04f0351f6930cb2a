// The modulator's output side: finished composite with the pilot phase of each
// sample, for the player's output step on the playout thread.

#include <algorithm>

#include "player/mpx_modulator.h"

std::uint32_t MPXModulator::readOutput(float* composite, float* phases, Timestamp* first, std::uint32_t maxCount) {
    const std::uint32_t composites = mpxOutputBuffer_.available();
    const std::uint32_t phaseCount = phaseOutputBuffer_.available();
    const std::uint32_t n = std::min({composites, phaseCount, maxCount});
    // Neither read can come up short: n is within what both hold.
    mpxOutputBuffer_.read(composite, n, n);
    phaseOutputBuffer_.read(phases, n, n);

    if (streamReset_) {
        // The first frame after a reset had no predecessor to overlap with:
        // its rising edge is scaled back up, and the large factors at its very
        // start are kept within the composite range. The upper limit goes
        // first, so a product that is not a number ends at -1.
        const float* inverse = windowTables_.inverseCombinedWindow();
        const std::uint32_t edge = std::min(n, windowTables_.crossFade());
        for (std::uint32_t k = 0; k < edge; ++k) {
            float v = composite[k] * inverse[k];
            if (v > 1.0f) v = 1.0f;
            if (!(v > -1.0f)) v = -1.0f;
            composite[k] = v;
        }
    }

    *first = outputTimestamp_;
    outputTimestamp_ = timestamp::low32(outputTimestamp_ + n);
    return n;
}
