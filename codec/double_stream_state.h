#pragma once
// The part of a stream's decoding context that the decoders of stream versions
// 0, 1 and 2 keep, all in double precision: a step state and a history per
// channel (channel 0, channel 1, quad channel) and, for version 0, the number
// of levels of each channel's level table.
//
// Each decoder uses a prefix of a history ring: versions 1 and 2 the newest 128
// samples of an audio channel and 64 of the quad channel, version 0 the newest
// 16 and 6. The receiver builds its contexts zeroed; the reset packet of a
// stream seeds what the stream's version needs.
//
// Self-contained on purpose: the decoding context embeds it, so it must not
// depend on the context's own header.

#include <cstdint>

struct DoubleStepState {
    double energy = 0.0;          // smoothed square of the scaled residual
    double stepMultiplier = 0.0;  // adapted after every packet
    std::int32_t tableIndex = 0;  // versions 1 and 2: quantiser table; the quad channel's stays 0
};

struct DoubleChannelHistory {
    static constexpr std::uint32_t kSlots = 512;

    double samples[kSlots] = {};
    std::uint32_t writeIndex = 0;  // slot of the next sample (version 0: the oldest one)
    std::uint32_t count = 0;       // samples written since the reset, the seeds included; wraps at 2^32
};

struct DoublePrecisionStreamState {
    static constexpr int kQuadChannel = 2;

    DoubleStepState steps[3];
    DoubleChannelHistory histories[3];
    std::uint32_t levelCount[3] = {};  // version 0: entries of each level table
};
