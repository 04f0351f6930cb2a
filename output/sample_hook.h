#pragma once
// A tap on the output path: the output path hands every block it produces to
// the hook in its slot of the instance configuration (the player's fill
// routine after the backup mix and the test signal, the composite output's
// post-processing after tilt correction and volume). Called on the sound
// card's callback thread, so an implementation never waits, locks or allocates.

#include <cstdint>

class SampleHook {
public:
    virtual ~SampleHook() = default;
    // The next `count` consecutive mono samples of the output signal.
    virtual void process(const float* samples, std::int32_t count) = 0;
};
