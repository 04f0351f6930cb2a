#pragma once
// The decoder of version-0 streams (`LegacyDecoder`), double precision
// throughout.
//
// Every sample of a channel is predicted from the channel's 16 newest decoded
// samples (legacy_predictor.h); the residual code selects a level of the
// channel's level table, scaled by a step that follows the channel's residual
// energy: step = max(2^-15, sqrt(E) M / 2^u), 2^u set by the bitrate. The
// energy then takes 0.1 of the new squared residual and keeps 0.9 of itself.
// Channel 0 is decoded by the caller while the object's worker thread decodes
// channel 1; the quad channel follows with a 6-point predictor, its step the
// larger of the two channel steps of the same sample divided by 1.4142 (at
// least 0.02). After each packet the step multipliers follow the bits the
// packet spent against the bitrate's budget (`adaptStep`).
//
// The object keeps nothing of a stream: histories, energies, multipliers, the
// bitrate and the bit reservoir live in the stream's context. It keeps the
// predictor scratch, the level tables of the last reset (one rule fills all
// three) and the worker's job fields.
//
// Threads: the packet-process thread constructs, resets, decodes and destroys;
// the worker touches only channel 1's state, and only between a job post and
// its done post. At most one job is outstanding.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "codec/channel_worker.h"
#include "codec/decode_context.h"
#include "codec/decoded_sample_ring.h"
#include "codec/double_stream_state.h"
#include "codec/legacy_predictor.h"
#include "codec/legacy_quantizer.h"
#include "codec/predictive_decoder.h"
#include "platform/sync.h"
#include "platform/thread.h"

class QuendrixInstanceConfig;

class LegacyDecoder {
public:
    static constexpr std::uint32_t kMaxSamples = 4096;  // per channel and packet
    static constexpr std::uint32_t kChannelWindow = 16;
    static constexpr std::uint32_t kQuadWindow = 6;
    // Bounds that keep every value finite whatever a damaged stream asks for;
    // a sound stream stays many orders of magnitude below them.
    static constexpr double kMaxEnergy = 0x1p64;
    static constexpr double kMaxStepMultiplier = 0x1p32;

    // What the reset of a version-0 stream hands on to the entropy decoder.
    struct Configuration {
        std::uint32_t turnover;     // K: the largest magnitude with a code of its own
        std::uint32_t escapeWidth;  // bits of an escaped magnitude
    };

    using WorkerStage = ChannelWorker::Stage;
    using WorkerHook = std::function<void(const LegacyDecoder&, WorkerStage)>;

    // Builds the predictors and quantizers and starts the worker.
    explicit LegacyDecoder(QuendrixInstanceConfig* config, WorkerHook workerHook = {});
    // Stops and joins the worker, whatever it is doing.
    ~LegacyDecoder();
    LegacyDecoder(const LegacyDecoder&) = delete;
    LegacyDecoder& operator=(const LegacyDecoder&) = delete;

    // Seeds a stream from the reset block's seed area (`seeds` points at reset
    // block byte 5: per channel 16 seeds, the energy byte and the multiplier
    // byte) and clears its quad history and bit reservoir. Runs between jobs.
    void seedStream(const std::uint8_t* seeds, DecodeContext* context, DoublePrecisionStreamState* stream);
    // Takes the stream's bitrate (kbit/s) and fills the three level tables for
    // it; their sizes go into the stream. Runs between jobs.
    Configuration configure(std::uint32_t bitrate, DecodeContext* context, DoublePrecisionStreamState* stream);

    // Decodes one packet of n samples per channel into planes 0 to 2; planes 3
    // and 4 (the channels' quantisation intervals, which version 0 does not
    // have) get zeros. `sumSquares` and `sampleCount` are preset to 0 by the
    // caller and receive the sum of the squared channel samples and 2n. Returns
    // early, planes 1 to 4 and the outputs untouched, when the decoder is being
    // destroyed.
    void decodeBlock(const ResidualSymbols& symbols, PlaneSet planes, std::uint32_t n, float* sumSquares,
                     std::uint32_t* sampleCount, DecodeContext* context, DoublePrecisionStreamState* stream);

    // The step adaptation after a decoded packet (`packetBytes`: header and
    // payload; `sampleCount` and `sumSquares` from decodeBlock).
    void adaptStep(std::uint64_t durationMicroseconds, std::uint32_t packetBytes, float sumSquares,
                   std::uint32_t sampleCount, DecodeContext* context, DoublePrecisionStreamState* stream);

    bool isRunning() const { return worker.isRunning(); }
    const LegacyQuantizer<1>& quantizer(int channel) const { return channel < 2 ? *quantizers[channel] : quadQuantizer; }
    // Step of each sample of the last packet: row 0 channel 0, row 1 channel 1.
    const double* steps(int channel) const { return stepSizes[channel]; }

private:
    // Decodes one audio channel (0 on the caller, 1 on the worker) into
    // `output` and row `channel` of the steps; returns the single-precision
    // sum of the squared samples.
    float decodeChannel(int channel, const std::int32_t* symbols, std::uint32_t n, float* output,
                        DecodeContext* context, DoublePrecisionStreamState* stream);
    // Channel 1 of the posted packet, on the worker.
    void decodeJob();

    QuendrixInstanceConfig* config;
    LegacyPredictorState<16> channelPredictors[2];
    LegacyPredictorState<6> quadPredictor;
    std::shared_ptr<LegacyQuantizer<1>> quantizers[2];
    LegacyQuantizer<1> quadQuantizer;
    DecodeContext* jobContext = nullptr;
    DoublePrecisionStreamState* jobStream = nullptr;
    alignas(64) std::int32_t jobSymbols[kMaxSamples] = {};
    alignas(64) float jobOutput[kMaxSamples] = {};
    std::uint32_t jobCount = 0;
    float channel1SumSquares = 0.0f;
    alignas(64) double stepSizes[2][kMaxSamples] = {};
    ChannelWorker worker;  // last: its thread starts once everything the job reads exists
};
