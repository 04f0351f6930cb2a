// The C++ test encoder of versions 0 to 2 against the decoders: its payloads
// decode completely and follow the signal.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "codec/v012_test_support.h"
#include "tools/codec_test_encoder_v012.h"

namespace {

using codectest::TestInstance;
using v012test::kStride;

// Encoder and decoder run in lockstep over 60 packets. For each packet the entropy-decoded codes
// must equal the encoder's exactly, and the same codes then drive the sample decoder, whose planes
// are measured against the input tones. Decoder state carries over from packet to packet, so a
// case stops at the first packet that differs.
TEST(V012TestEncoder, PayloadsDecodeAndFollowTheSignal) {
    struct Case {
        std::int32_t version;
        std::uint32_t bitrate;
        bool split;
        // Lower bound on the signal-to-noise ratio of the three planes pooled, over packets 40 to
        // 59.
        double minimumDb;
    };
    // Version 0 reaches its bitrate only slowly (its multipliers move by a
    // fraction per packet), and at 224 kbit/s it has barely 1.3 bits a value.
    const Case cases[] = {{0, 320, false, 30.0}, {0, 224, true, 12.0}, {1, 320, false, 33.0}, {2, 448, true, 33.0},
                          {2, 576, false, 33.0}};
    constexpr std::int32_t kDuration = 2040;
    // Each plane carries one sample per five of the composite duration: 2040 / 5 = 408.
    constexpr std::uint32_t m = kDuration / 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << c.version << " at " << c.bitrate);
        TestInstance instance;
        codecenc::V012EncoderSettings settings;
        settings.version = c.version;
        settings.bitrate = c.bitrate;
        settings.split = c.split;
        codecenc::V012TestEncoder encoder(&instance.config, settings);

        auto context = std::make_unique<DecodeContext>();
        auto stream = std::make_unique<DoublePrecisionStreamState>();
        context->streamVersion = c.version;
        HistogramDecoder histogram(&instance.config);
        TreeDecoder tree(&instance.config);
        std::unique_ptr<LegacyDecoder> legacy;
        std::unique_ptr<DoubleDecoder> wide;
        // The seeds begin at byte 5 of the reset block; starting from the encoder's own seeds
        // gives both sides the same initial state.
        const std::uint8_t* seeds = encoder.resetBlock().bytes + 5;
        // Just one of legacy and wide is created, and the packet loop picks its branch by testing
        // legacy. Version 0 takes its entropy settings into the histogram decoder, versions 1 and
        // 2 into the tree decoder.
        if (c.version == 0) {
            legacy = std::make_unique<LegacyDecoder>(&instance.config);
            legacy->seedStream(seeds, context.get(), stream.get());
            const auto config = legacy->configure(c.bitrate, context.get(), stream.get());
            histogram.configure(config.turnover, config.escapeWidth);
        } else {
            wide = std::make_unique<DoubleDecoder>(&instance.config);
            wide->resetState(seeds, context.get(), stream.get());
            tree.escapeWidth = wide->configure(c.bitrate, context.get(), stream.get());
        }

        std::vector<float> planes(kStride * 5);
        std::vector<float> signal[3];
        v012test::SnrMeter snr, perPlane[3];
        for (int packet = 0; packet < 60; ++packet) {
            for (int k = 0; k < 3; ++k) {
                signal[k].resize(m);
                for (std::uint32_t i = 0; i < m; ++i) {
                    // The sample index runs on across packets (packet 1 starts at 408), so the
                    // tones have no jump at packet borders. The rate is 192000 / 5 = 38400 samples
                    // a second.
                    const double t = static_cast<double>(packet * m + i) / 38400.0;
                    const double f = k == 0 ? 440.0 : (k == 1 ? 1250.0 : 180.0);
                    signal[k][i] = static_cast<float>(0.35 * std::sin(2 * std::numbers::pi * f * t + k));
                }
            }
            const auto encoded = encoder.encode(signal[0].data(), signal[1].data(), signal[2].data(), kDuration);
            const auto r = v012test::entropyDecode(c.version, encoded.payload, m, c.split, false, histogram, tree,
                                                   context->bitrate);
            ASSERT_TRUE(r.complete) << "packet " << packet;
            // The decoder returns both channels in one run, channel 0 first, so the expected codes
            // are joined the same way: 408 + 408 = 816. The quad codes are compared separately.
            std::vector<std::int32_t> expectedChannels = encoded.codes[0];
            expectedChannels.insert(expectedChannels.end(), encoded.codes[1].begin(), encoded.codes[1].end());
            ASSERT_EQ(r.codes, expectedChannels);
            ASSERT_EQ(r.quad, encoded.codes[2]);
            float sum = 0.0f;
            std::uint32_t count = 0;
            const ResidualSymbols symbols{r.channel0(), r.channel1(), r.quad.data()};
            // Duration of the packet: 2040 * 1000000 / 192000 = 10625 microseconds.
            const std::uint64_t microseconds = std::uint64_t{5 * m} * 1'000'000u / 192'000u;
            const auto bytes = 8u + static_cast<std::uint32_t>(encoded.payload.size());
            if (legacy) {
                legacy->decodeBlock(symbols, PlaneSet{planes.data(), kStride}, m, &sum, &count, context.get(), stream.get());
                // Adaptation needs the sum and count that decodeBlock has just written, so it must
                // come second; what it changes in the stream state takes effect from the next
                // packet.
                legacy->adaptStep(microseconds, bytes, sum, count, context.get(), stream.get());
            } else {
                wide->decodeBlock(symbols, PlaneSet{planes.data(), kStride}, m, &sum, &count, context.get(), stream.get());
                // Unlike version 0, this call also takes the number of codes in the two channels,
                // 2 * 408 = 816.
                wide->adaptStep(microseconds, bytes, 2 * m, sum, count, context.get(), stream.get());
            }

            if (packet >= 40) {  // after the steps have settled
                for (int k = 0; k < 3; ++k) {
                    snr.add(planes.data() + k * kStride, signal[k], m);
                    perPlane[k].add(planes.data() + k * kStride, signal[k], m);
                }
            }
        }
        // Only the pooled ratio is checked; the ratios of the single planes are just printed, to
        // show which one pulls a low result down.
        EXPECT_GT(snr.db(), c.minimumDb);
        // The quad channel's step never falls below 0.02: about 32 dB for these tones.
        std::printf("version %d at %u kbit/s%s, packets 40 to 59 of 2040 samples: %.1f dB (channel 0 %.1f, channel 1 %.1f, "
                    "quad %.1f)\n", c.version, c.bitrate, c.split ? ", split" : "", snr.db(), perPlane[0].db(),
                    perPlane[1].db(), perPlane[2].db());
    }
}

}  // namespace
