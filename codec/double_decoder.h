#pragma once
// The decoder of stream versions 1 and 2 (`Decoder<double,0>`), double
// precision throughout, on the skeleton it shares with the decoder of version 3
// (predictive_decoder.h).
//
// An audio channel is rebuilt sample by sample: the order-15 predictor is
// refreshed from the channel's newest 128 decoded samples, its prediction is
// clamped to +-1.5, and the residual code, mapped through the channel's
// companding table, is scaled by step = max(sqrt(E) M, 2^-15); the energy E
// then takes 0.1 of the new squared residual and keeps 0.9 of itself. Channel 0
// is decoded by the caller while the object's worker thread decodes channel 1;
// both pass through their post-filters. The quad channel follows with an
// order-5 predictor over its newest 64 samples, its step the wider of the two
// channels' quantisation intervals of the same sample divided by 1.4142 (at
// least 0.02), always through table 0. Version 1 and version 2 streams differ
// only in the bit-reservoir rule of the step adaptation.
//
// The object keeps nothing of a stream: histories and step states live in the
// stream's context. What it keeps (predictor scratch, quantisers and their
// floor, post-filter states) serves every stream of versions 1 and 2 until a
// reset of another version drops the object.
//
// Threads: the packet-process thread constructs, resets, configures, decodes
// and destroys; the worker touches only channel 1's state, and only between a
// job post and its done post. At most one job is outstanding.

#include <cstdint>
#include <functional>

#include "codec/decode_context.h"
#include "codec/double_predictor.h"
#include "codec/double_stream_state.h"
#include "codec/predictive_decoder.h"

class QuendrixInstanceConfig;

struct DoublePrecision {
    using Sample = double;
    using ChannelPredictor = DoubleChannelPredictor;
    using QuadPredictor = DoubleQuadPredictor;
    using StreamState = DoublePrecisionStreamState;

    static constexpr std::uint32_t kChannelWindow = 128;
    static constexpr std::uint32_t kQuadWindow = 64;
    static constexpr std::uint32_t kQuadSeedCount = 6;
    static constexpr double kMaxEnergy = 0x1p64;
    static constexpr double kMaxStepMultiplier = 0x1p32;
};

// The arithmetic of versions 1 and 2 (double_decoder.cpp).
template <>
void PredictiveDecoder<DoublePrecision>::seedChannel(int c, const std::uint8_t* record,
                                                     DoublePrecisionStreamState* stream);
template <>
float PredictiveDecoder<DoublePrecision>::decodeChannel(int channel, const std::int32_t* symbols, std::uint32_t n,
                                                        float* output, DoublePrecisionStreamState* stream);
template <>
void PredictiveDecoder<DoublePrecision>::decodeQuad(const std::int32_t* symbols, PlaneSet planes, std::uint32_t n,
                                                    DoublePrecisionStreamState* stream);
extern template class PredictiveDecoder<DoublePrecision>;

template <>
class Decoder<double, 0> final : public PredictiveDecoder<DoublePrecision> {
public:
    static constexpr std::uint32_t kMinBitrate = 320;
    static constexpr std::uint32_t kMaxBitrate = 576;

    using WorkerHook = std::function<void(const Decoder&, WorkerStage)>;

    // Builds the codec state and starts the worker (its last step).
    explicit Decoder(QuendrixInstanceConfig* config, WorkerHook workerHook = {});
    // Stops and joins the worker, whatever it is doing.
    ~Decoder();

    // Seeds a stream from the reset block's seed area (`seeds` points at reset
    // block byte 5: per channel 16 seeds, the level byte and the multiplier
    // byte), clears the predictors and the stream's quad history and bit
    // reservoir. Runs between jobs.
    void resetState(const std::uint8_t* seeds, DecodeContext* context, DoublePrecisionStreamState* stream);
    // Clamps the bitrate to 320..576 kbit/s, stores it, picks the channels'
    // table and sets the quantisers' floor. Returns the escape width.
    std::uint32_t configure(std::uint32_t bitrate, DecodeContext* context, DoublePrecisionStreamState* stream);

    // Decodes one packet of n samples per channel into the five planes.
    // `sumSquares` and `sampleCount` are preset to 0 by the caller. Returns
    // early (planes 2 to 4 unwritten, outputs untouched) when the decoder is
    // being destroyed.
    void decodeBlock(const ResidualSymbols& symbols, PlaneSet planes, std::uint32_t n, float* sumSquares,
                     std::uint32_t* sampleCount, DecodeContext* context, DoublePrecisionStreamState* stream);

    // Step adaptation after a decoded packet (version 1: the simple reservoir
    // rule, version 2: the split one; `context->streamVersion` tells).
    void adaptStep(std::uint64_t durationMicroseconds, std::uint32_t packetBytes, std::uint32_t valueCount,
                   float sumSquares, std::uint32_t squareCount, DecodeContext* context,
                   DoublePrecisionStreamState* stream);

    // Quantisation interval of each sample of the last packet.
    const double* intervalsOf(int channel) const { return intervals[channel]; }

    // Decodes one audio channel (0 on the caller, 1 on the worker); returns the
    // single-precision sum of the squared samples before the post-filter.
    // Public for the tests of the per-sample decode and the test encoder.
    using PredictiveDecoder::decodeChannel;
};

using DoubleDecoder = Decoder<double, 0>;

// 2^z by the table method of the version 1 and 2 decoder: double precision,
// except the interpolation weight, which is rounded to single precision. z must
// lie within +-64.
double pow2Double(double z);
