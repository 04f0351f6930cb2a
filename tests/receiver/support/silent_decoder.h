#pragma once
// A receiver decoder that writes silence: every packet becomes `duration`
// samples of silent planes, and its chunk carries the pilot phase of a
// locked encoder. A reset stores the header values the test chooses. A
// context that misses a packet waits for the next reset packet.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/decoded_sample_ring.h"
#include "receiver/quendrix_receiver.h"

namespace playertest {

// The values a reset packet's header hands the modulators.
struct ResetHeader {
    float pilotGain = 0.09f;
    std::uint8_t rdsQuadrature = 0;
};

class SilentDecoder final : public QuendrixReceiver::Decoder {
public:
    // `maxSamples`: the longest packet the test sends.
    SilentDecoder(DecodedSampleRing* ring, std::uint32_t maxSamples, ResetHeader header = {})
        : ring_(ring), maxSamples_(maxSamples), header_(header), planes_(std::size_t{kDecodedPlaneCount} * maxSamples) {}

    void reset(const PacketRecord& record, DecodeContext* context) override {
        context->pilotGain = header_.pilotGain;
        context->rdsQuadrature = header_.rdsQuadrature;
        context->streamVersion = record.version;
        decodePacket(record, context);
    }
    void decodePacket(const PacketRecord& record, DecodeContext* context) override {
        const auto count = static_cast<std::uint32_t>(record.duration);
        ring_->writePlanes(record.timestamp, ConstPlaneSet(planes_.data(), maxSamples_), count);
        DecodedChunk chunk;
        chunk.timestamp = record.timestamp;
        chunk.sampleCount = count;
        chunk.endTimestamp = timestamp::low32(record.timestamp + count);
        const double cycles = static_cast<double>(chunk.endTimestamp) * 19000.0 / 192000.0;
        chunk.pilotPhase = static_cast<float>(cycles - std::floor(cycles));
        chunk.pilotFlag = true;
        chunk.arrivalTime = record.arrivalTime;
        chunk.gain = 1.0f;
        ring_->pushChunk(chunk);
        context->expectedTimestamp = timestamp::low32(context->expectedTimestamp + count);
    }

private:
    DecodedSampleRing* ring_;
    std::uint32_t maxSamples_;
    ResetHeader header_;
    std::vector<float> planes_;
};

}  // namespace playertest
