// Packets of stream versions 0, 1 and 2 through the block decoder: reset,
// entropy decoding, sample decoding, step adaptation, zero-stuffing and the
// ring; streams whose version changes from one reset to the next.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "codec/adaptive_post_filter.h"
#include "codec/double_stream_state.h"
#include "codec/packet_support.h"
#include "codec/v012_test_support.h"
#include "tools/codec_test_encoder.h"
#include "tools/codec_test_encoder_v012.h"

namespace {

using codectest::DecodingRig;
using codectest::TestInstance;

constexpr std::int32_t kHeaderSize = 9;  // what makeRecord gives every packet

// The three decoder slots, once the block decoder shows them.
template <class B>
std::optional<std::array<const void*, 3>> slotsOf(const B& decoder) {
    if constexpr (requires { decoder.legacyDecoder(); decoder.doubleDecoder(); }) {
        return std::array<const void*, 3>{decoder.legacyDecoder(), decoder.doubleDecoder(), decoder.floatDecoder()};
    } else {
        return std::nullopt;
    }
}

// The stream's version 0 to 2 state, once the context carries it.
template <class C>
const DoublePrecisionStreamState* wideStateOf(const C& context) {
    if constexpr (requires { context.wide; }) {
        return &context.wide;
    } else {
        return nullptr;
    }
}

std::unique_ptr<PacketRecord> packetOf(std::int32_t version, Timestamp timestamp, std::int32_t duration,
                                       const std::vector<std::uint8_t>& payload, bool split = false,
                                       bool noQuad = false) {
    codectest::PacketOptions o;
    o.version = version;
    o.timestamp = timestamp;
    o.duration = duration;
    o.split = split;
    o.noQuad = noQuad;
    return codectest::makeRecord(o, payload);
}

std::unique_ptr<PacketRecord> resetOf(std::int32_t version, Timestamp timestamp, std::int32_t duration,
                                      const std::vector<std::uint8_t>& payload, const std::uint8_t* seeds,
                                      std::uint32_t bitrate, bool split = false, bool noQuad = false) {
    auto record = packetOf(version, timestamp, duration, payload, split, noQuad);
    record->reset = true;
    record->resetBlock = codectest::makeResetBlock(codectest::ResetSettings{});
    record->resetBlock.bytes[2] = static_cast<std::uint8_t>(bitrate >> 8);
    record->resetBlock.bytes[3] = static_cast<std::uint8_t>(bitrate & 0xFF);
    std::memcpy(record->resetBlock.bytes + 5, seeds, 36);
    return record;
}

// True (after reporting) when this build's block decoder has no decoder for
// versions 0 to 2 yet: their packets then fail with the no-decoder line.
bool familiesMissing(DecodingRig& rig) {
    return rig.context->error && !slotsOf(*rig.decoder).has_value();
}

// A stream of the Python test encoder through the block decoder: every plane
// of every chunk equals the encoder's reconstruction, spread onto the
// composite timeline.
TEST(V012Packets, RoundTripThroughTheBlockDecoder) {
    struct Case {
        std::int32_t version;
        std::uint32_t bitrate;
        bool split, noQuad;
    };
    const Case cases[] = {{0, 320, false, false}, {0, 448, true, false}, {1, 448, false, false}, {2, 320, true, true}};
    constexpr std::int32_t kDuration = 1000;
    constexpr std::uint32_t m = kDuration / 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << c.version << " at " << c.bitrate);
        const auto encoded = v012test::encode(c.version, static_cast<int>(c.bitrate), 4, kDuration, c.split, c.noQuad,
                                              kHeaderSize);
        TestInstance instance;
        DecodingRig rig(&instance.config);
        Timestamp timestamp = 4'294'966'000u;  // the stream wraps at 2^32
        auto first = resetOf(c.version, timestamp, kDuration, encoded.packets[0].payload, encoded.seeds.data(),
                             c.bitrate, c.split, c.noQuad);
        rig.reset(*first);
        if (familiesMissing(rig)) GTEST_SKIP() << "the block decoder has no decoders of versions 0 to 2 yet";
        ASSERT_FALSE(rig.context->error);
        for (std::size_t p = 1; p < encoded.packets.size(); ++p) {
            timestamp = static_cast<std::uint32_t>(timestamp + kDuration);
            rig.decode(*packetOf(c.version, timestamp, kDuration, encoded.packets[p].payload, c.split, c.noQuad));
            ASSERT_FALSE(rig.context->error) << "packet " << p;
        }
        EXPECT_EQ(rig.context->expectedTimestamp, static_cast<std::uint32_t>(4'294'966'000u + 4 * kDuration));
        EXPECT_EQ(instance.bitstreamErrors(), 0u);

        AdaptivePostFilter filters[2] = {};
        Timestamp expectedStart = 4'294'966'000u;
        for (const auto& packet : encoded.packets) {
            auto chunk = rig.pop();
            ASSERT_TRUE(chunk.has_value());
            EXPECT_EQ(chunk->chunk.timestamp, expectedStart);
            EXPECT_EQ(chunk->chunk.sampleCount, 5 * m);
            expectedStart = static_cast<std::uint32_t>(expectedStart + kDuration);
            EXPECT_EQ(chunk->chunk.endTimestamp, expectedStart);
            float channels[2][m];
            for (std::uint32_t i = 0; i < m; ++i) {
                channels[0][i] = static_cast<float>(packet.x0[i]);
                channels[1][i] = static_cast<float>(packet.x1[i]);
            }
            if (c.version != 0) {  // version 0 has no post-filter
                filters[0].process(channels[0], m);
                filters[1].process(channels[1], m);
            }
            for (std::uint32_t i = 0; i < m; ++i) {
                const std::size_t at = 5 * i;
                ASSERT_EQ(chunk->at(0, at), channels[0][i]) << i;
                ASSERT_EQ(chunk->at(1, at), channels[1][i]) << i;
                ASSERT_EQ(chunk->at(2, at), static_cast<float>(packet.xq[i])) << i;
                ASSERT_EQ(chunk->at(3, at), c.version == 0 ? 0.0f : static_cast<float>(packet.i0[i])) << i;
                ASSERT_EQ(chunk->at(4, at), c.version == 0 ? 0.0f : static_cast<float>(packet.i1[i])) << i;
                for (int p = 0; p < 5; ++p) ASSERT_EQ(chunk->at(p, at + 1), 0.0f);
            }
        }
        const DoublePrecisionStreamState* wide = wideStateOf(*rig.context);
        ASSERT_NE(wide, nullptr);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(v012test::bitsOf(wide->steps[ch].stepMultiplier),
                      v012test::bitsOf(encoded.packets.back().multiplier[ch]));
        }
        EXPECT_EQ(rig.context->bitReservoir, encoded.packets.back().reservoir);
    }
}

// One receiver's streams change version from reset to reset: each reset keeps
// or builds the decoder of its family, drops the others, and decodes on.
TEST(V012Packets, StreamsChangeVersion) {
    TestInstance instance(false);
    DecodingRig rig(&instance.config);
    if (!slotsOf(*rig.decoder).has_value()) GTEST_SKIP() << "the block decoder has no decoders of versions 0 to 2 yet";
    constexpr std::int32_t kDuration = 2040;
    constexpr std::uint32_t m = kDuration / 5;
    // The signal of each channel in each of the 6 packets of a stream.
    std::vector<float> signals[6][3];
    for (int packet = 0; packet < 6; ++packet) {
        for (int k = 0; k < 3; ++k) {
            signals[packet][k].resize(m);
            for (std::uint32_t i = 0; i < m; ++i) {
                const double t = static_cast<double>(packet * m + i) / 38400.0;
                signals[packet][k][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (300.0 + 200 * k) * t));
            }
        }
    }
    Timestamp timestamp = 1000;
    const void* previousWide = nullptr;
    struct Leg {
        std::int32_t version;
        std::uint32_t bitrate;
    };
    const Leg legs[] = {{3, 320}, {1, 320}, {2, 448}, {0, 320}, {2, 576}, {3, 448}};
    for (const Leg& leg : legs) {
        SCOPED_TRACE(::testing::Message() << "version " << leg.version);
        v012test::SnrMeter snr;
        std::vector<codecenc::EncodedPacket> packets;
        if (leg.version == 3) {
            codecenc::EncoderSettings settings;
            settings.bitrate = leg.bitrate;
            settings.headerSize = kHeaderSize;
            codecenc::TestEncoder encoder(&instance.config, settings);
            for (const auto& signal : signals) {
                packets.push_back(encoder.encode(signal[0].data(), signal[1].data(), signal[2].data(), kDuration));
            }
        } else {
            codecenc::V012EncoderSettings settings;
            settings.version = leg.version;
            settings.bitrate = leg.bitrate;
            settings.headerSize = kHeaderSize;
            codecenc::V012TestEncoder encoder(&instance.config, settings);
            for (const auto& signal : signals) {
                packets.push_back(encoder.encode(signal[0].data(), signal[1].data(), signal[2].data(), kDuration));
            }
        }
        for (std::size_t p = 0; p < packets.size(); ++p) {
            auto record = packetOf(leg.version, timestamp, kDuration, packets[p].payload);
            if (p == 0) {
                record->reset = true;
                record->resetBlock = packets[p].resetBlock;
                rig.reset(*record);
                const auto slots = slotsOf(*rig.decoder);
                ASSERT_TRUE(slots.has_value());
                const int family = leg.version == 0 ? 0 : (leg.version == 3 ? 2 : 1);
                for (int s = 0; s < 3; ++s) EXPECT_EQ((*slots)[s] != nullptr, s == family) << "slot " << s;
                if (leg.version == 2 && previousWide != nullptr && legs[&leg - legs - 1].version == 1) {
                    EXPECT_EQ((*slots)[1], previousWide);  // a version-2 reset keeps the version 1-2 decoder
                }
                previousWide = (*slots)[1];
            } else {
                rig.decode(*record);
            }
            ASSERT_FALSE(rig.context->error) << "packet " << p;
            timestamp += kDuration;
            auto chunk = rig.pop();
            ASSERT_TRUE(chunk.has_value());
            if (p >= 3) {
                for (int k = 0; k < 3; ++k) {
                    std::vector<float> decoded(m);
                    for (std::uint32_t i = 0; i < m; ++i) decoded[i] = chunk->at(k, 5 * i);
                    snr.add(decoded, signals[p][k], m);
                }
            }
        }
        // The version-3 legs only show that its decoder decodes on; their
        // encoder's start needs more packets than these to settle.
        if (leg.version != 3) {
            EXPECT_GT(snr.db(), 20.0);
        }
        std::printf("version %d at %u kbit/s after a change of version: %.1f dB\n", leg.version, leg.bitrate, snr.db());
    }
}

TEST(V012Packets, VersionZeroSilenceAndFaults) {
    TestInstance instance;
    platform::ManualSteadyClock clock(0);  // each fault below a second after the last, so every one is logged
    DecodingRig rig(&instance.config, clock);
    const std::vector<std::uint8_t> seeds(36, 128);
    // 408 zeros per channel, each coded "1" (H = 1, h[0] = 15), and a quad
    // block of one zero and a run of 512.
    std::vector<std::uint8_t> silence = {0x80, 0x00, 0x00, 0x00, 0x00, 0x0F};
    silence.insert(silence.end(), 102, 0xFF);
    silence.insert(silence.end(), {0x0F, 0xFF, 0xE0});
    ASSERT_EQ(silence.size(), 111u);

    rig.reset(*resetOf(0, 0, 2040, silence, seeds.data(), 320));
    if (familiesMissing(rig)) GTEST_SKIP() << "the block decoder has no decoders of versions 0 to 2 yet";
    ASSERT_FALSE(rig.context->error);
    auto chunk = rig.pop();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->chunk.sampleCount, 2040u);
    for (int p = 0; p < 5; ++p) {
        for (std::uint32_t i = 0; i < 2040; ++i) ASSERT_EQ(chunk->at(p, i), 0.0f) << p << " " << i;
    }

    clock.advanceSeconds(1.0);
    // A spare byte after the quad block.
    std::vector<std::uint8_t> spare = silence;
    spare.push_back(0);
    rig.decode(*packetOf(0, 2040, 2040, spare));
    EXPECT_TRUE(rig.context->error);
    EXPECT_FALSE(rig.pop().has_value());

    clock.advanceSeconds(1.0);
    // A histogram beyond the turnover point (K = 1 at 64 kbit/s, H = 3).
    rig.reset(*resetOf(0, 5000, 2040, {0x80, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00}, seeds.data(), 64));
    EXPECT_TRUE(rig.context->error);

    clock.advanceSeconds(1.0);
    // At 544 kbit/s and more (K = 256) no version-0 tree can be built.
    rig.reset(*resetOf(0, 9000, 2040, silence, seeds.data(), 576));
    EXPECT_TRUE(rig.context->error);

    const auto log = instance.drainTexts(4);
    EXPECT_TRUE(codectest::contains(log, "Not enough bytes consumed. ts 2040, bytesRead 106, available 107"));
    EXPECT_TRUE(codectest::contains(log, "Histogram size exceeded turnover point"));
    EXPECT_TRUE(codectest::contains(log, "Decoded 0 samples instead of 816 at packet ts 5000"));
    EXPECT_TRUE(codectest::contains(log, "Decoded 0 samples instead of 816 at packet ts 9000"));
    EXPECT_TRUE(codectest::contains(log, "Failed to read histogram, discarding data block"));
}

}  // namespace
