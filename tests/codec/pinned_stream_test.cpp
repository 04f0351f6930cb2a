// Pinned decoder output: streams of every version-3 kind, made by the test
// encoder from fixed signals, decoded and hashed. The hashes were taken from
// the plain scalar predictor; any faster form of the predictors, the entropy
// decoder or the reconstruction must reproduce every bit of every plane.
//
// Kinds: normal at 320 kbit/s and Quendrix+ at 200 kbit/s, each decoded as a
// steady stream (one reset, then running sums) and with a reset before every
// packet (the filling phase, the first full window and the running sums within
// each packet).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/packet_support.h"
#include "tools/codec_test_encoder.h"

namespace {

constexpr std::int32_t kPinnedDuration = 2040;
constexpr std::uint32_t kPinnedSamples = kPinnedDuration / 5;
constexpr int kPinnedPackets = 240;

// FNV-1a, 64 bits.
struct Fnv {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    }
    std::string hex() const {
        char text[20];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
        return text;
    }
};

struct PinnedStream {
    std::vector<std::unique_ptr<PacketRecord>> records;
    std::string packetHash;  // over every payload, in order
};

// Tones with noise in all three channels, so that the step adaptation, the
// table choice and the entropy code move as they do on programme material.
PinnedStream encodePinned(std::uint32_t bitrate, bool plus) {
    QuendrixInstanceConfig config;
    codecenc::EncoderSettings settings;
    settings.bitrate = bitrate;
    settings.flags = plus ? ResetBlock::kFlagPlusStream : 0;
    codecenc::TestEncoder encoder(&config, settings);
    std::uint32_t state = 2024;
    auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    };
    PinnedStream s;
    Fnv payloads;
    std::vector<float> planes[3];
    for (auto& p : planes) p.resize(kPinnedSamples);
    for (int k = 0; k < kPinnedPackets; ++k) {
        // Louder noise in the middle third: the steps and tables climb and fall back.
        const float spread = (k >= kPinnedPackets / 3 && k < 2 * kPinnedPackets / 3) ? 0.3f : 0.03f;
        for (std::uint32_t i = 0; i < kPinnedSamples; ++i) {
            const double t = static_cast<double>(k * kPinnedSamples + i) / 38400.0;
            planes[0][i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 523.0 * t)) + spread * noise();
            planes[1][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1760.0 * t) +
                                              0.2 * std::sin(2 * std::numbers::pi * 97.0 * t)) + spread * noise();
            planes[2][i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 330.0 * t)) + 0.02f * noise();
        }
        const auto packet = encoder.encode(planes[0].data(), planes[1].data(), planes[2].data(), kPinnedDuration);
        payloads.add(packet.payload.data(), packet.payload.size());
        codectest::PacketOptions o;
        o.timestamp = static_cast<Timestamp>(k) * kPinnedDuration;
        o.duration = kPinnedDuration;
        o.reset = packet.reset;
        auto record = codectest::makeRecord(o, packet.payload);
        record->resetBlock = packet.resetBlock;
        s.records.push_back(std::move(record));
    }
    s.packetHash = payloads.hex();
    return s;
}

// Decodes the stream (with `resetEveryPacket`, each packet as a reset packet
// with the stream's reset block) and hashes the five planes of every chunk.
std::string decodePinned(const PinnedStream& s, bool resetEveryPacket) {
    QuendrixInstanceConfig config;
    codectest::DecodingRig rig(&config);
    Fnv planes;
    float peak[3] = {};
    std::vector<float> out(std::size_t{5} * kPinnedDuration);
    for (std::size_t k = 0; k < s.records.size(); ++k) {
        rig.play(s.records, k, resetEveryPacket);
        EXPECT_FALSE(rig.context->error) << "packet " << k;
        const auto chunk = rig.ring->popEarliest(PlaneSet{out.data(), kPinnedDuration}, kPinnedDuration);
        if (!chunk) {
            ADD_FAILURE() << "no chunk for packet " << k;
            return {};
        }
        EXPECT_EQ(chunk->sampleCount, static_cast<std::uint32_t>(kPinnedDuration));
        for (int p = 0; p < 3; ++p) peak[p] = std::max(peak[p], std::fabs(out[p * kPinnedDuration + kPinnedDuration / 2]));
        planes.add(out.data(), out.size() * sizeof(float));
    }
    // A hash of silence would pin little: every channel must carry its signal.
    for (int p = 0; p < 3; ++p) EXPECT_GT(peak[p], 0.05f) << "plane " << p;
    return planes.hex();
}

TEST(PinnedStream, DecodedPlanesKeepEveryBit) {
    struct Kind {
        const char* name;
        std::uint32_t bitrate;
        bool plus;
        const char* packets;
        const char* steady;
        const char* resets;
    };
    const Kind kinds[] = {
        {"normal 320", 320, false, "d44c93cc4d7d5079", "cd1c586ca7ac9bee", "cb2fa29df2720d0d"},
        {"plus 200", 200, true, "b64de4e261301a36", "db69c1cf89b688e7", "621e5a31dfff192b"},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const PinnedStream s = encodePinned(kind.bitrate, kind.plus);
        // The encoder runs the same predictors: its packets are pinned as well.
        EXPECT_EQ(s.packetHash, kind.packets);
        EXPECT_EQ(decodePinned(s, false), kind.steady);
        EXPECT_EQ(decodePinned(s, true), kind.resets);
    }
}

}  // namespace
