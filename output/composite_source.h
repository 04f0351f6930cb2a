#pragma once
// What a sound-card output takes the composite from: the player's output ring,
// the fill of each callback's block, and the stream's measured speed that the
// speed-following resampler aims at.
//
// Threads: fillOutput and outputRingFill are called from the sound-card
// callback; streamSpeed from any thread.

#include <cstdint>

#include "runtime/timestamp.h"

class MpxOutputRing;

class CompositeSource {
public:
    virtual ~CompositeSource() = default;

    // Stream seconds per local second, -1.0 while unknown (one atomic read).
    virtual double streamSpeed() const = 0;
    virtual MpxOutputRing& outputRing() = 0;

    // What fillOutput returns for a block after which the backup supervision
    // did not stand down: all 64 bits set.
    static constexpr Timestamp kNoTimestamp = ~Timestamp{0};
    // Sound-card callback: fills all `count` samples of `block` (at most 4096
    // per call) with the composite output. Returns the Timestamp of the block's
    // first sample when the block came whole from the output ring and nothing
    // calls for the backup file, else kNoTimestamp.
    virtual Timestamp fillOutput(float* block, std::uint32_t count) = 0;
    // Samples waiting in the output ring (for the speed-following resampler).
    virtual std::uint32_t outputRingFill() const = 0;
};
