// Streams of every version as a sender makes them: fuzzer-chosen sample
// targets and stream parameters through the test encoders (their codes and
// blocks), whole packets through the packet step of the block decoder. Every
// packet must decode, the codes it decodes must be those the encoder chose,
// and the packet's chunk on the ring must hold, at every fifth sample of the
// composite rate (zeros between), exactly the planes the encoder rebuilt on
// its own: channels 0 and 1, the quad channel and the intervals the quad step
// is taken from. The channels pass the post-filter of versions 1 to 3 first,
// a copy the harness keeps, whose state runs on from stream to stream of one
// decoder as the decoder's does: a stream of another family of versions (0,
// 1 and 2, 3) gets a new decoder and a fresh filter. No sample that reaches the ring may be a
// NaN or an infinity. Each input is a stream of its own, from its reset
// packet on.
//
// Input: byte 0 the stream (bits 0-1 the version, bit 2 split residuals in
// versions 0 to 2, bits 3-5 the bitrate, bits 6-7 the packets after the reset
// packet), byte 1 the level byte, byte 2 the multiplier byte, bytes 3-4 the
// samples per channel and packet less one (big-endian, modulo 512: the
// predictors' cost grows with them; longer packets are the payload target's),
// byte 5 the targets' scale (a power of two), then the targets (signed
// bytes, taken again from the start when they run out).

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/adaptive_post_filter.h"
#include "runtime/instance_config.h"
#include "tests/codec/packet_support.h"
#include "tools/codec_test_encoder.h"
#include "tools/codec_test_encoder_v012.h"

namespace {

constexpr std::uint32_t kBitratesV3[8] = {160, 240, 320, 448, 576, 700, 850, 1000};
// Version 0 codes no stream of 544 kbit/s and more.
constexpr std::uint32_t kBitratesV0[8] = {40, 96, 160, 224, 320, 400, 448, 520};
constexpr std::uint32_t kBitratesV12[8] = {40, 96, 224, 320, 448, 543, 576, 500};

struct Harness {
    Harness() : rig(&config) {}

    // The packet's chunk holds what the encoder rebuilt; nothing else is on the ring.
    void checkRing(codecenc::EncodedPacket& packet, std::uint32_t m) {
        if (version != 0) {
            for (int c = 0; c < 2; ++c) postFilters[c].process(packet.rebuilt[c].data(), static_cast<std::uint32_t>(packet.rebuilt[c].size()));
        }
        const auto chunk = rig.pop();
        if (!chunk || chunk->chunk.sampleCount != 5 * m) std::abort();
        for (int p = 0; p < kDecodedPlaneCount; ++p) {
            if (packet.rebuilt[p].size() != m) std::abort();
            for (std::uint32_t i = 0; i < 5 * m; ++i) {
                const float decoded = chunk->at(p, i);
                const float expected = i % 5 == 0 ? packet.rebuilt[p][i / 5] : 0.0f;
                if (!std::isfinite(decoded) || decoded != expected) std::abort();
            }
        }
        if (rig.pop()) std::abort();
    }

    void startStream(std::uint8_t stream, std::uint8_t level, std::uint8_t multiplier) {
        version = stream & 3;
        split = version < 3 && (stream & 4) != 0;
        const std::uint32_t bitrateIndex = (stream >> 3) & 7;
        v3.reset();
        v012.reset();
        if (version == 3) {
            codecenc::EncoderSettings settings;
            settings.bitrate = kBitratesV3[bitrateIndex];
            settings.flags = static_cast<std::uint8_t>(settings.bitrate < 320 ? ResetBlock::kFlagPlusStream : 0);
            settings.level = level;
            settings.multiplier = multiplier;
            v3 = std::make_unique<codecenc::TestEncoder>(&config, settings);
        } else {
            codecenc::V012EncoderSettings settings;
            settings.version = version;
            settings.bitrate = version == 0 ? kBitratesV0[bitrateIndex] : kBitratesV12[bitrateIndex];
            settings.level = level;
            settings.multiplier = multiplier;
            settings.headerSize = 9;  // as the records carry it
            settings.split = split;
            v012 = std::make_unique<codecenc::V012TestEncoder>(&config, settings);
        }
        first = true;
    }

    QuendrixInstanceConfig config;  // logging stays off: log calls return at once
    codectest::DecodingRig rig;
    Timestamp timestamp = 4'294'000'000u;
    // The stream being sent.
    int version = 3;
    bool split = false;
    bool first = true;  // its next packet is its reset packet
    std::unique_ptr<codecenc::TestEncoder> v3;
    std::unique_ptr<codecenc::V012TestEncoder> v012;
    // The post-filters of channels 0 and 1 of the decoder of the family of the last reset.
    AdaptivePostFilter postFilters[2];
    int family = -1;

    // A reset packet of the stream: one of another family has a new decoder.
    void reset(const PacketRecord& record) {
        const int next = version == 0 ? 0 : version == 3 ? 2 : 1;
        if (next != family) {
            for (AdaptivePostFilter& filter : postFilters) filter = AdaptivePostFilter{};
            family = next;
        }
        rig.reset(record);
    }
};

bool sameCodes(const std::int32_t* decoded, const std::vector<std::int32_t>& encoded) {
    return std::equal(encoded.begin(), encoded.end(), decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    if (size < 6) return 0;
    Harness& h = *harness;
    h.startStream(data[0], data[1], data[2]);
    const int packets = 1 + (data[0] >> 6);
    const std::uint32_t m = 1 + (((std::uint32_t{data[3]} << 8) | data[4]) % 512);
    const auto duration = static_cast<std::int32_t>(5 * m);
    const float scale = std::ldexp(1.0f, (data[5] % 24) - 12) / 128.0f;
    const std::uint8_t* targets = data + 6;
    const std::size_t targetCount = size - 6;
    std::size_t next = 0;
    std::vector<float> planes[3];

    for (int k = 0; k < packets; ++k) {
        for (std::vector<float>& plane : planes) {
            plane.assign(m, 0.0f);
            for (float& x : plane) {
                if (targetCount > 0) x = static_cast<float>(static_cast<std::int8_t>(targets[next++ % targetCount])) * scale;
            }
        }
        codecenc::EncodedPacket packet =
            h.v3 ? h.v3->encode(planes[0].data(), planes[1].data(), planes[2].data(), duration)
                 : h.v012->encode(planes[0].data(), planes[1].data(), planes[2].data(), duration);
        // A packet the transport could not carry ends the stream.
        if (packet.payload.size() > PacketRecord::kMaxPayload) return 0;
        codectest::PacketOptions o;
        o.version = h.version;
        o.timestamp = h.first ? h.timestamp : h.rig.context->expectedTimestamp;
        o.duration = duration;
        o.split = h.split;
        auto record = codectest::makeRecord(o, packet.payload);
        if (h.first) {
            record->reset = true;
            record->resetBlock = packet.resetBlock;
            h.reset(*record);
            h.timestamp = static_cast<std::uint32_t>(h.timestamp + 1'000'000);
            h.first = false;
        } else {
            h.rig.decode(*record);
        }
        const std::int32_t* residuals = h.rig.decoder->residuals();
        if (h.rig.context->error || !sameCodes(residuals, packet.codes[0]) ||
            !sameCodes(residuals + m, packet.codes[1]) || !sameCodes(h.rig.decoder->quadResiduals(), packet.codes[2])) {
            std::abort();
        }
        h.checkRing(packet, m);
    }
    return 0;
}
