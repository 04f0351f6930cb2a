#pragma once
// Everything that follows one stream being decoded. The receiver holds 1024 of
// these (all fields zero or at their released values when it builds them), hands
// one out for every reset packet and releases it again; the block decoder reads
// and advances it for every packet of the stream. Decoder objects serve every
// stream of their version and keep nothing of a stream: histories, step states,
// the bit reservoir and the stream parameters live here.
//
// Other names used for the same fields: `error` is also called the error flag,
// `streamVersion` the version, `levelRate` the second rate (the level block's
// 16-bit word).

#include <cstdint>

#include "codec/double_stream_state.h"
#include "runtime/timestamp.h"

// Step state of one channel: the quantiser step is sqrt(energy) x stepMultiplier,
// never below the channel quantiser's floor.
template <typename T>
struct ChannelStepState {
    T energy = 0;          // smoothed square of the dequantised residual
    T stepMultiplier = 0;  // adapted after every packet
    std::int32_t tableIndex = 0;  // quantiser table 0..7; the quad channel's stays 0
};

// Reconstructed samples of one channel, as its predictor sees them.
template <typename T>
struct ChannelHistory {
    static constexpr int kLagSums = 12;

    T samples[512] = {};           // a ring; each decoder uses a prefix (version 3: 320, quad 32)
    std::uint32_t writeIndex = 0;  // slot of the next sample
    std::uint32_t count = 0;       // samples written since the reset, the seeds included; wraps at 2^32
    T lastPrediction = 0;          // the last clamped prediction
    T previousPrediction = 0;      // the one before it
    bool rebuild = false;          // the running sums below are not valid
    double lagSums[kLagSums] = {}; // running interior lag sums of the version-3 channel predictor
};

// The version-3 decoder's part of a stream: channel 0, channel 1, quad channel.
struct SinglePrecisionStreamState {
    ChannelStepState<float> steps[3];
    ChannelHistory<float> histories[3];
};

struct DecodeContext {
    static constexpr int kQuadChannel = 2;

    SinglePrecisionStreamState single;
    DoublePrecisionStreamState wide;  // versions 0 to 2

    bool released = true;            // free, belongs to no stream
    Timestamp expectedTimestamp = 0; // the next packet this context decodes (upper half 0)
    bool error = false;              // a packet failed; the context accepts nothing more
    float pilotGain = 0.0f;          // from the reset header
    float rdsGain = 0.0f;            // from the reset header, copied into every chunk
    std::uint8_t rdsQuadrature = 0;  // reset header flag bit 7
    // Decoder settings stored by the version-3 configuration at each reset.
    std::uint8_t plusMode = 0;
    std::uint8_t levelMode = 0;      // the reset carried a level block
    std::int32_t levelValue = 1;     // expanded level byte
    std::int32_t levelRate = -1;     // level block's rate in kbit/s, clamped like the bitrate
    std::int32_t streamVersion = -1;
    std::uint32_t bitrate = 0;       // kbit/s after the configuration's clamp
    std::int32_t bitReservoir = 0;   // bits saved (+) or overspent (-) against the budget
};
