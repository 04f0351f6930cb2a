#pragma once
// What the decoders of stream versions 1 to 3 have in common, written once for
// both precisions: the codec state (predictor blocks, quantisers, post-filter
// states), the worker that decodes channel 1, the seeding skeleton of a reset
// and the flow of a packet. A packet's channel 0 is decoded by the caller while
// the worker decodes channel 1, both pass through their post-filters, and once
// the worker is done the quad channel follows, its step taken from both
// channels' quantisation intervals of the same sample.
//
// The arithmetic of a precision is its own and stays apart: each precision
// defines `seedChannel`, `decodeChannel` and `decodeQuad` of its
// `PredictiveDecoder` (float_decoder.cpp, double_decoder.cpp), and its final
// decoder adds the configuration and the step adaptation. The shared members
// are built once for each precision (predictive_decoder.cpp). A precision names
// the types and bounds that come with it:
//   Sample              the sample and state type
//   ChannelPredictor    the audio channels' predictor block
//   QuadPredictor       the quad channel's predictor block
//   StreamState         the part of a stream's context the decoder keeps
//   kChannelWindow      history slots an audio channel uses
//   kQuadWindow         history slots the quad channel uses
//   kQuadSeedCount      quad history slots a reset counts as written
//   kMaxEnergy, kMaxStepMultiplier
//                       bounds that keep every value finite whatever a damaged
//                       stream asks for; a sound stream stays many orders of
//                       magnitude below them
//
// The object keeps nothing of a stream: histories and step states live in the
// stream's state, which every call names.
//
// Threads: the packet-process thread constructs, resets, configures, decodes
// and destroys; the worker touches only channel 1's state, and only between a
// job post and its done post. At most one job is outstanding.

#include <cstdint>
#include <memory>

#include "codec/adaptive_post_filter.h"
#include "codec/channel_worker.h"
#include "codec/decode_context.h"
#include "codec/decoded_sample_ring.h"
#include "codec/quantizer.h"

class QuendrixInstanceConfig;

// The residual symbols of one packet.
struct ResidualSymbols {
    const std::int32_t* channel0 = nullptr;
    const std::int32_t* channel1 = nullptr;
    const std::int32_t* quad = nullptr;
};

// The final decoders, by sample type and variant: `Decoder<double,0>` for
// versions 1 and 2, `Decoder<float,4>` for version 3.
template <typename T, int Variant>
class Decoder;

template <class Precision>
class PredictiveDecoder {
public:
    using Sample = typename Precision::Sample;
    using ChannelPredictor = typename Precision::ChannelPredictor;
    using QuadPredictor = typename Precision::QuadPredictor;
    using StreamState = typename Precision::StreamState;
    using WorkerStage = ChannelWorker::Stage;

    static constexpr std::uint32_t kMaxSamples = 4096;  // per channel and packet
    static constexpr std::uint32_t kChannelWindow = Precision::kChannelWindow;
    static constexpr std::uint32_t kQuadWindow = Precision::kQuadWindow;
    static constexpr Sample kMaxEnergy = Precision::kMaxEnergy;
    static constexpr Sample kMaxStepMultiplier = Precision::kMaxStepMultiplier;

    PredictiveDecoder(const PredictiveDecoder&) = delete;
    PredictiveDecoder& operator=(const PredictiveDecoder&) = delete;

    bool isRunning() const { return worker.isRunning(); }

    QuendrixInstanceConfig* config;
    ChannelPredictor channelPredictors[2];
    QuadPredictor quadPredictor;
    std::shared_ptr<Quantizer<Sample, 1>> channelQuantizers[2];
    Quantizer<Sample, 1> quadQuantizer;
    AdaptivePostFilter postFilters[2];

protected:
    // Builds the codec state and starts the worker (its last step); `hook` is
    // the final decoder's test hook, already adapted to the worker's.
    PredictiveDecoder(QuendrixInstanceConfig* instanceConfig, ChannelWorker::Hook hook);
    // The final decoder stops the worker first (`stopWorker`), while the hook
    // that receives it may still call into it; here the stop does nothing more.
    ~PredictiveDecoder();

    void stopWorker() { worker.stop(); }

    // Seeds a stream from the reset block's seed area (`seeds` points at reset
    // block byte 5, 18 bytes per audio channel), clears the quad history and
    // predictor and empties the bit reservoir. Runs between jobs.
    void resetStream(const std::uint8_t* seeds, DecodeContext* context, StreamState* stream);

    // Decodes one packet of n samples per channel into the five planes.
    // `sumSquares` and `sampleCount` are preset to 0 by the caller. Returns
    // early (planes 2 to 4 unwritten, outputs untouched) when the decoder is
    // being destroyed.
    void decodePacket(const ResidualSymbols& symbols, PlaneSet planes, std::uint32_t n, float* sumSquares,
                      std::uint32_t* sampleCount, StreamState* stream);

    // Decodes one audio channel (0 on the caller, 1 on the worker); returns the
    // single-precision sum of the squared samples before the post-filter.
    float decodeChannel(int channel, const std::int32_t* symbols, std::uint32_t n, float* output,
                        StreamState* stream);

    // Quantisation interval of each sample of the last packet, per channel.
    alignas(64) Sample intervals[2][kMaxSamples] = {};

private:
    // Seeds audio channel c's history, predictor and step state from its
    // 18-byte record of the seed area.
    void seedChannel(int c, const std::uint8_t* record, StreamState* stream);
    // The quad channel of a packet whose audio channels are decoded: plane 2
    // gets its samples, planes 3 and 4 the channels' intervals.
    void decodeQuad(const std::int32_t* symbols, PlaneSet planes, std::uint32_t n, StreamState* stream);
    // Channel 1 of the posted packet, on the worker.
    void decodeJob();

    StreamState* jobStream = nullptr;
    const std::int32_t* jobSymbols = nullptr;
    float* jobOutput = nullptr;
    std::uint32_t jobCount = 0;
    float channel1SumSquares = 0.0f;
    ChannelWorker worker;  // last: its thread starts once everything the job reads exists
};
