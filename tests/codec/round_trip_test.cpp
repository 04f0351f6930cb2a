// Round trips through the test encoder and the decoder at 320 kbit/s.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/packet_support.h"
#include "tools/codec_test_encoder.h"

namespace {

using codectest::DecodingRig;
using codectest::TestInstance;

constexpr double kCodecRate = 38400.0;
constexpr std::int32_t kDuration = 2040;
constexpr std::uint32_t kPerPacket = kDuration / 5;

using Signal = std::function<float(int channel, std::size_t n)>;

struct Result {
    double snrDb[3];
    double meanPayloadBytes;
    bool finite;
};

// Encodes `packets` packets of the signal, decodes them and measures each
// channel's signal-to-noise ratio over everything after the first `settle`
// packets. The decoder post-filters channels 0 and 1 (an adaptive filter that
// lifts the upper spectrum of noise-like content); the encoder aims at the
// filter's output, so the reference is the target itself.
Result roundTrip(const Signal& signal, int packets, int settle = 5) {
    TestInstance encoderSide(false);
    TestInstance decoderSide(false);
    codecenc::TestEncoder encoder(&encoderSide.config, codecenc::EncoderSettings{});
    DecodingRig rig(&decoderSide.config);

    double signalEnergy[3] = {}, noiseEnergy[3] = {};
    double payloadBytes = 0;
    bool finite = true;
    std::vector<float> target[3], reference[3];
    for (auto& t : target) t.resize(kPerPacket);
    Timestamp timestamp = 123'456;
    for (int k = 0; k < packets; ++k) {
        for (int c = 0; c < 3; ++c) {
            for (std::size_t i = 0; i < kPerPacket; ++i) target[c][i] = signal(c, k * kPerPacket + i);
        }
        const auto packet = encoder.encode(target[0].data(), target[1].data(), target[2].data(), kDuration);
        for (int c = 0; c < 3; ++c) reference[c] = target[c];
        payloadBytes += static_cast<double>(packet.payload.size());
        codectest::PacketOptions o;
        o.timestamp = timestamp;
        o.duration = kDuration;
        o.reset = packet.reset;
        auto record = codectest::makeRecord(o, packet.payload);
        record->resetBlock = packet.resetBlock;
        if (packet.reset) {
            rig.reset(*record);
        } else {
            rig.decode(*record);
        }
        EXPECT_FALSE(rig.context->error) << "packet " << k;
        auto chunk = rig.pop();
        if (!chunk) return Result{{0, 0, 0}, 0, false};
        for (int c = 0; c < 3; ++c) {
            for (std::size_t i = 0; i < kPerPacket; ++i) {
                const float decoded = chunk->at(c, i * 5);
                finite = finite && std::isfinite(decoded);
                if (k < settle) continue;
                signalEnergy[c] += static_cast<double>(reference[c][i]) * reference[c][i];
                const double error = static_cast<double>(decoded) - reference[c][i];
                noiseEnergy[c] += error * error;
            }
        }
        timestamp += kDuration;
    }
    Result r{};
    for (int c = 0; c < 3; ++c) r.snrDb[c] = 10.0 * std::log10(signalEnergy[c] / std::max(noiseEnergy[c], 1e-30));
    r.meanPayloadBytes = payloadBytes / packets;
    r.finite = finite;
    std::printf("SNR %.1f / %.1f / %.1f dB, %.0f payload bytes per packet\n", r.snrDb[0], r.snrDb[1], r.snrDb[2],
                r.meanPayloadBytes);
    return r;
}

float tone(double hz, double amplitude, std::size_t n) {
    return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / kCodecRate));
}

// The budget at 320 kbit/s is 3400 bits a packet; the step adaptation must keep
// the payload near it (header 9 bytes) whatever the content.
constexpr double kBudgetBytes = 3400.0 / 8.0 - 9.0;

// Tones with a faint dither (-80 dB), as programme material carries.
TEST(RoundTrip, TonesAt320) {
    std::uint32_t state = 99;
    auto dither = [&state] {
        state = state * 1664525u + 1013904223u;
        return 1e-4f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    };
    const Result r = roundTrip(
        [&](int c, std::size_t n) {
            switch (c) {
                case 0: return tone(1000.0, 0.5, n) + dither();
                case 1: return static_cast<float>(tone(440.0, 0.3, n) + tone(2500.0, 0.2, n)) + dither();
                default: return tone(700.0, 0.3, n) + dither();
            }
        },
        150);
    ASSERT_TRUE(r.finite);
    // Measured 78.4, 64.6 and 31.3 dB.
    EXPECT_GT(r.snrDb[0], 70.0);
    EXPECT_GT(r.snrDb[1], 55.0);
    EXPECT_GT(r.snrDb[2], 25.0);
    EXPECT_NEAR(r.meanPayloadBytes, kBudgetBytes, 0.15 * kBudgetBytes);
}

// Pure tones (the end-to-end stream's): the error term collapses until the
// step sits near its floor, so a sample that the guard leaves unpredicted
// needs a magnitude far above the number of codes, yet well inside the top
// level. Each such sample must still get its nearest code, not the top one.
TEST(RoundTrip, PureTonesAt320) {
    const float level = static_cast<float>(std::pow(10.0, -12.0 / 20.0));
    const Result r = roundTrip(
        [level](int c, std::size_t n) {
            switch (c) {
                case 0: return tone(1000.0, level, n);
                case 1: return tone(3000.0, level, n);
                default: return 0.0f;
            }
        },
        200);
    ASSERT_TRUE(r.finite);
    EXPECT_GT(r.snrDb[0], 55.0);
    EXPECT_GT(r.snrDb[1], 55.0);
}

TEST(RoundTrip, NoiseAt320) {
    std::uint32_t state = 12345;
    auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    };
    std::vector<float> noise[3];
    for (auto& plane : noise) {
        plane.resize(150 * kPerPacket);
        for (float& v : plane) v = 0.5f * uniform();
    }
    const Result r = roundTrip([&noise](int c, std::size_t n) { return noise[c][n]; }, 150);
    ASSERT_TRUE(r.finite);
    // White noise at about 4.2 bits a value: measured 12.0, 12.0 and 16.7 dB.
    EXPECT_GT(r.snrDb[0], 10.0);
    EXPECT_GT(r.snrDb[1], 10.0);
    EXPECT_GT(r.snrDb[2], 12.0);
    EXPECT_NEAR(r.meanPayloadBytes, kBudgetBytes, 0.15 * kBudgetBytes);
}

TEST(RoundTrip, ZeroInputGivesZeroCodesAndSilence) {
    TestInstance encoderSide(false);
    TestInstance decoderSide(false);
    codecenc::TestEncoder encoder(&encoderSide.config, codecenc::EncoderSettings{320, 0, 0});
    DecodingRig rig(&decoderSide.config);
    std::vector<float> zeros(kPerPacket, 0.0f);
    for (int k = 0; k < 30; ++k) {
        const auto packet = encoder.encode(zeros.data(), zeros.data(), zeros.data(), kDuration);
        for (const auto& codes : packet.codes) {
            for (std::int32_t code : codes) ASSERT_EQ(code, 0);
        }
        codectest::PacketOptions o;
        o.timestamp = static_cast<Timestamp>(k * kDuration);
        o.reset = packet.reset;
        auto record = codectest::makeRecord(o, packet.payload);
        record->resetBlock = packet.resetBlock;
        packet.reset ? rig.reset(*record) : rig.decode(*record);
        auto chunk = rig.pop();
        ASSERT_TRUE(chunk);
        for (std::size_t i = 0; i < kDuration; ++i) {
            for (int p = 0; p < 3; ++p) ASSERT_EQ(chunk->at(p, i), 0.0f);
        }
    }
}

}  // namespace
