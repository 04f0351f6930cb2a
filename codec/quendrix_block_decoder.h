#pragma once
// Turns the packet records of one receiver into decoded sample planes and chunk
// records. One lives inside each receiver and is used only by its
// packet-process thread: `reset` for every reset packet, `decodePacket` for
// every packet that continues a stream. All per-stream state lives in the
// `DecodeContext` the caller passes in; this object keeps the sample decoder of
// the current stream version, the entropy decoder and the working storage of
// one packet, so nothing is allocated per packet.
//
// Codec payload (after the transport header, and after the reset blocks of a
// reset packet):
//   pilot phase word (2 bytes, big-endian; / 65535)
//   RDS block ((N + 31) / 8 bytes)
//   one channel block of 2m symbols, or (split residual) two blocks of m
//     symbols, the second holding channel 1 minus channel 0
//   a quad block of m symbols unless the header says there is none
// with m = duration / (composite rate / codec rate). The blocks must fill the
// payload exactly.
//
// Decoders by stream version: 0 `LegacyDecoder` (with the histogram entropy
// decoder), 1 and 2 `Decoder<double,0>`, 3 `Decoder<float,4>`; one slot per
// family, filled by the family's first reset packet and emptied by a reset of
// another family.

#include <cstdint>
#include <memory>
#include <variant>

#include "codec/decode_context.h"
#include "codec/decoded_sample_ring.h"
#include "codec/double_decoder.h"
#include "codec/float_decoder.h"
#include "codec/histogram_decoder.h"
#include "codec/legacy_decoder.h"
#include "codec/rds_side_data.h"
#include "codec/tree_decoder.h"
#include "runtime/packet_record.h"
#include "platform/aligned.h"
#include "runtime/log_limiter.h"

class QuendrixInstanceConfig;

class QuendrixBlockDecoder {
public:
    static constexpr std::uint32_t kMaxResiduals = PacketRecord::kMaxChannelCodes;  // channels 0 and 1 together
    static constexpr std::uint32_t kMaxChannelSamples = 2048;
    static constexpr std::uint32_t kMaxRateRatio = 16;    // composite rate / codec rate
    static constexpr std::uint32_t kMaxPayload = 4096;

    // `clock` paces the fault reports: a stray sender gets one line a second
    // for each fault, with the count of the ones left out.
    QuendrixBlockDecoder(QuendrixInstanceConfig* config, DecodedSampleRing* ring,
                         const platform::SteadyClock& clock = platform::systemSteadyClock());
    ~QuendrixBlockDecoder();
    QuendrixBlockDecoder(const QuendrixBlockDecoder&) = delete;
    QuendrixBlockDecoder& operator=(const QuendrixBlockDecoder&) = delete;

    // A reset packet: makes sure the decoder of its version exists, seeds the
    // context and the decoder, records levels, bitrate and flags, configures the
    // decoder and decodes the packet's own payload.
    void reset(const PacketRecord& record, DecodeContext* context);
    // A packet that the context expects: on success its chunk is queued and the
    // context expects the next timestamp; on failure the context's error flag is
    // set. The caller wakes the playout thread.
    void decodePacket(const PacketRecord& record, DecodeContext* context);

    // The version-3 decoder, if the last reset built one (for tests and the
    // benchmark; the slot stays owned here).
    FloatDecoder* floatDecoder() const { return floatDecoder_.get(); }
    DoubleDecoder* doubleDecoder() const { return doubleDecoder_.get(); }
    LegacyDecoder* legacyDecoder() const { return legacyDecoder_.get(); }
    std::uint32_t escapeWidth() const { return treeDecoder_.escapeWidth; }
    // The codes of the last packet that reached its sample decoding: channel 0
    // in the first m entries, channel 1 in the next m (split residuals added).
    const std::int32_t* residuals() const { return residuals_; }
    const std::int32_t* quadResiduals() const { return quadResiduals_; }

private:
    // The newest stream version a decoder exists for.
    static constexpr std::int32_t kNewestVersion = 3;
    // The decoder families, one slot each: version 0, versions 1 and 2, version 3.
    enum class Family { kLegacy, kDouble, kFloat };
    // Why a packet could not be decoded; `DecodeFault` carries the numbers its
    // report names.
    enum class FaultKind {
        kRatesDoNotFit,
        kTooManySamples,
        kRdsBlock,
        kNoDecoder,
        kBlockOverrun,
        kChannelCount,
        kQuadCount,
        kBytesLeftOver,
        kUnknownBitrate,
    };
    struct DecodeFault {
        FaultKind kind;
        std::int64_t first = 0;
        std::int64_t second = 0;
    };
    // A packet's payload, parsed: its pilot phase and RDS data, and its channel
    // and quad codes entropy-decoded into `residuals_` and `quadResiduals_`.
    struct PacketLayout {
        std::uint32_t rateRatio = 0;    // composite samples per codec sample
        std::uint32_t codeCount = 0;    // channel codes, both channels (2m)
        std::uint32_t consumed = 0;     // bytes of the coded blocks read
        std::uint32_t available = 0;    // bytes after the RDS block
        float pilotPhase = 0.0f;
        RdsSideData rds;
    };

    static Family familyOf(std::int32_t version);
    bool hasDecoderFor(std::int32_t version) const;
    // Parses the payload and entropy-decodes its code blocks; nothing of the
    // stream's state changes.
    std::variant<PacketLayout, DecodeFault> parsePacket(const PacketRecord& record, const DecodeContext& context);
    // Reports a packet that cannot be decoded and sets the context's error flag.
    void fail(const DecodeFault& fault, Timestamp timestamp, DecodeContext* context);
    // Bounds every channel and quad code to its level table; the number cut.
    std::uint32_t clampCodes(std::uint32_t m, Family family, const DecodeContext& context);
    // Decodes the sample planes of m codes per channel and adapts the step to
    // the packet's bits.
    void decodeSamples(Family family, const PacketRecord& record, const PacketLayout& layout,
                       DecodeContext* context);
    // Spreads the codec-rate planes onto the composite rate (zeros between)
    // and queues them with their chunk record.
    void writeChunk(const PacketRecord& record, const PacketLayout& layout, const DecodeContext& context);

    QuendrixInstanceConfig* config_;
    DecodedSampleRing* ring_;
    LogLimiter limiter_;
    // One packet's planes at the codec rate (stride kMaxChannelSamples) and at
    // the composite rate (stride kMaxChannelSamples x kMaxRateRatio).
    platform::AlignedArray<float> decodedPlanes_;
    platform::AlignedArray<float> stuffedPlanes_;
    std::int32_t residuals_[2 * kMaxResiduals] = {};
    std::int32_t quadResiduals_[kMaxResiduals] = {};
    HistogramDecoder histogramDecoder_;
    TreeDecoder treeDecoder_;
    std::shared_ptr<LegacyDecoder> legacyDecoder_;
    std::shared_ptr<DoubleDecoder> doubleDecoder_;
    std::shared_ptr<FloatDecoder> floatDecoder_;
    RdsParseState rdsParser_;
};
