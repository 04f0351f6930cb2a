#pragma once
// The decoder of stream version 3 (`Decoder<float,4>`), single precision
// throughout, on the skeleton it shares with the decoder of versions 1 and 2
// (predictive_decoder.h).
//
// Every channel is rebuilt by backward-adaptive prediction: before each sample
// the channel predictor refreshes its coefficients from the channel's own
// decoded history, the residual symbol is dequantised through a companding
// table and scaled by a step that follows the channel's residual energy, and
// the clamped prediction plus the scaled residual is the sample. Channel 0 is
// decoded by the caller while the object's worker thread decodes channel 1;
// the quad channel follows, its step taken from both channels' intervals.
//
// The object keeps nothing of a stream: histories and step states live in the
// stream's `DecodeContext`. What it keeps (predictor blocks, quantisers with
// their floor and step factor, post-filter states) serves every stream of
// version 3 until a reset of another version drops the object.
//
// Threads: the packet-process thread constructs, configures, resets, decodes
// and destroys; the worker touches only channel 1's state, and only between a
// job post and its done post. At most one job is outstanding.

#include <cstdint>
#include <functional>

#include "codec/channel_predictor.h"
#include "codec/decode_context.h"
#include "codec/predictive_decoder.h"

class QuendrixInstanceConfig;

struct FloatPrecision {
    using Sample = float;
    using ChannelPredictor = SingleChannelPredictor;
    using QuadPredictor = SingleQuadPredictor;
    using StreamState = SinglePrecisionStreamState;

    static constexpr std::uint32_t kChannelWindow = 320;
    static constexpr std::uint32_t kQuadWindow = 32;
    static constexpr std::uint32_t kQuadSeedCount = 4;
    static constexpr float kMaxEnergy = 0x1p64f;
    static constexpr float kMaxStepMultiplier = 0x1p32f;
};

// The arithmetic of version 3 (float_decoder.cpp).
template <>
void PredictiveDecoder<FloatPrecision>::seedChannel(int c, const std::uint8_t* record,
                                                    SinglePrecisionStreamState* stream);
template <>
float PredictiveDecoder<FloatPrecision>::decodeChannel(int channel, const std::int32_t* symbols, std::uint32_t n,
                                                       float* output, SinglePrecisionStreamState* stream);
template <>
void PredictiveDecoder<FloatPrecision>::decodeQuad(const std::int32_t* symbols, PlaneSet planes, std::uint32_t n,
                                                   SinglePrecisionStreamState* stream);
extern template class PredictiveDecoder<FloatPrecision>;

// The stream's state is the context's single-precision part.
template <>
class Decoder<float, 4> final : public PredictiveDecoder<FloatPrecision> {
public:
    using WorkerHook = std::function<void(const Decoder&, WorkerStage)>;

    // Builds the codec state and starts the worker (its last step).
    explicit Decoder(QuendrixInstanceConfig* config, WorkerHook workerHook = {});
    // Stops and joins the worker, whatever it is doing.
    ~Decoder();

    // Seeds the stream's histories and step states from the reset block's
    // per-channel seed area (`seeds` points at reset block byte 5). Runs between
    // jobs only.
    void resetState(const std::uint8_t* seeds, DecodeContext* context);

    // Per-bitrate set-up at every reset: clamps the bitrate, picks each
    // channel's table, sets the quantisers' step factor and floor and raises the
    // step multipliers to the step factor. Returns the escape width.
    std::uint32_t configure(std::uint32_t bitrate, bool plusMode, bool levelMode, std::int32_t levelValue,
                            std::uint32_t levelRate, DecodeContext* context);

    // Decodes one packet of n samples per channel into five planes. `sumSquares`
    // and `sampleCount` are preset to 0 by the caller. Returns early (planes 2 to
    // 4 unwritten, outputs untouched) when the decoder is being destroyed.
    void decodeBlock(const ResidualSymbols& symbols, PlaneSet planes, std::uint32_t n, float* sumSquares,
                     std::uint32_t* sampleCount, DecodeContext* context);

    // Step adaptation after a decoded packet.
    void adaptStep(std::uint64_t durationMicroseconds, std::uint32_t packetBytes, std::uint32_t valueCount,
                   float sumSquares, std::uint32_t squareCount, DecodeContext* context);
};

using FloatDecoder = Decoder<float, 4>;

// The guard and clamp of every version-3 prediction: a prediction beyond +-3
// is replaced from the history's last two clamped predictions (0 when the
// trend turns against the last one, the last one when the trend overshoots
// it); the result is clamped to +-clipLimit and remembered.
float guardPrediction(float p, ChannelHistory<float>& history, float clipLimit);
