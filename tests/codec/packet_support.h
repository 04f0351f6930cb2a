#pragma once
// Packet records and a decoding rig (instance, ring, block decoder, contexts)
// for the packet-level codec tests, the fuzz target and the benchmark.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "codec/quendrix_block_decoder.h"
#include "codec/decode_context.h"
#include "codec/decoded_sample_ring.h"
#include "runtime/packet_record.h"

namespace codectest {

struct ResetSettings {
    std::uint8_t pilot = 0xFF;
    std::uint8_t rds = 0x00;
    std::uint16_t bitrate = 320;
    std::uint8_t flags = 0;
    std::uint8_t seed = 0x80;
    std::uint8_t level = 0;
    std::uint8_t multiplier = 0;
};

inline ResetBlock makeResetBlock(const ResetSettings& s) {
    ResetBlock block;
    block.bytes[0] = s.pilot;
    block.bytes[1] = s.rds;
    block.bytes[2] = static_cast<std::uint8_t>(s.bitrate >> 8);
    block.bytes[3] = static_cast<std::uint8_t>(s.bitrate & 0xFF);
    block.bytes[4] = s.flags;
    for (int c = 0; c < 2; ++c) {
        std::fill(block.bytes + 5 + 18 * c, block.bytes + 21 + 18 * c, s.seed);
        block.bytes[21 + 18 * c] = s.level;
        block.bytes[22 + 18 * c] = s.multiplier;
    }
    return block;
}

struct PacketOptions {
    std::int32_t version = 3;
    Timestamp timestamp = 0;
    std::int32_t duration = 2040;
    bool split = false;
    bool noQuad = false;
    bool reset = false;
    ResetSettings resetSettings;
};

inline std::unique_ptr<PacketRecord> makeRecord(const PacketOptions& o, const std::vector<std::uint8_t>& payload) {
    auto record = std::make_unique<PacketRecord>();
    record->version = o.version;
    record->headerSize = 9;
    record->timestamp = o.timestamp;
    record->duration = o.duration;
    record->splitResidual = o.split;
    record->noQuadBlock = o.noQuad;
    record->reset = o.reset;
    if (o.reset) record->resetBlock = makeResetBlock(o.resetSettings);
    const std::size_t size = std::min<std::size_t>(payload.size(), PacketRecord::kMaxPayload);
    // An empty vector's data() may be null, which memcpy must never see.
    if (size > 0) std::memcpy(record->payload, payload.data(), size);
    record->payloadSize = static_cast<std::int32_t>(size);
    return record;
}

// One receiver's decoding side: the block decoder, its ring and a context.
struct DecodingRig {
    explicit DecodingRig(QuendrixInstanceConfig* config, const platform::SteadyClock& clock = platform::systemSteadyClock())
        : ring(std::make_unique<DecodedSampleRing>()),
          decoder(std::make_unique<QuendrixBlockDecoder>(config, ring.get(), clock)),
          context(std::make_unique<DecodeContext>()) {}

    // A fresh context for a reset packet at `timestamp`, as the receiver hands it out.
    void startStream(Timestamp timestamp) {
        context->released = false;
        context->error = false;
        context->expectedTimestamp = timestamp;
        context->bitReservoir = 0;
        context->streamVersion = -1;
    }
    void reset(const PacketRecord& record) {
        startStream(record.timestamp);
        decoder->reset(record, context.get());
    }
    void decode(const PacketRecord& record) { decoder->decodePacket(record, context.get()); }
    // Packet `k` of a stream whose first packet is its reset packet; with
    // `resetEveryPacket`, each later one is made a reset packet carrying the
    // first one's reset block.
    void play(const std::vector<std::unique_ptr<PacketRecord>>& records, std::size_t k, bool resetEveryPacket) {
        if (k == 0) {
            reset(*records[0]);
        } else if (resetEveryPacket) {
            auto copy = std::make_unique<PacketRecord>(*records[k]);
            copy->reset = true;
            copy->resetBlock = records[0]->resetBlock;
            reset(*copy);
        } else {
            decode(*records[k]);
        }
    }

    // The next chunk and its planes (4096 samples per plane at most).
    struct Chunk {
        DecodedChunk chunk;
        std::vector<float> planes;
        float at(int plane, std::size_t i) const { return planes[plane * 10240 + i]; }
    };
    std::optional<Chunk> pop() {
        Chunk c;
        c.planes.assign(10240 * 5, -9.0f);
        auto chunk = ring->popEarliest(PlaneSet{c.planes.data(), 10240}, 10240);
        if (!chunk) return std::nullopt;
        c.chunk = *chunk;
        return c;
    }

    // Takes every chunk off the ring; false when a sample of one is a NaN or an infinity.
    bool drainFinite() {
        bool finite = true;
        while (auto chunk = pop()) {
            const std::uint32_t count = std::min<std::uint32_t>(chunk->chunk.sampleCount, 10240);
            for (int p = 0; p < kDecodedPlaneCount; ++p) {
                for (std::uint32_t i = 0; i < count; ++i) finite = finite && std::isfinite(chunk->at(p, i));
            }
        }
        return finite;
    }

    std::unique_ptr<DecodedSampleRing> ring;
    std::unique_ptr<QuendrixBlockDecoder> decoder;
    std::unique_ptr<DecodeContext> context;
};

}  // namespace codectest
