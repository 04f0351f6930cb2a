// Decoding speed of stream versions 0, 1 and 2: entropy decoding, the sample
// decoder with its worker thread and the step adaptation, over packets of
// 2040 composite samples (10.625 ms of stream) that the test encoder made from
// tones. Reported as seconds of stream per CPU second of the whole process
// (both decoding threads) and per wall-clock second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "runtime/instance_config.h"
#include "codec/double_decoder.h"
#include "codec/histogram_decoder.h"
#include "codec/legacy_decoder.h"
#include "codec/tree_decoder.h"
#include "tools/codec_test_encoder_v012.h"

namespace {

// At 192,000 composite samples per second a packet of 2040 lasts 10.625 ms. Each of the three
// signals runs at a fifth of that rate, 38,400 per second, so a packet carries 2040 / 5 = 408
// samples of each.
constexpr std::int32_t kDuration = 2040;
constexpr std::uint32_t kSamples = kDuration / 5;
constexpr int kPackets = 64;
// Distance in floats between the starts of two output planes; it must be at least kSamples, or the
// planes would overlap.
constexpr std::size_t kStride = 4096;

struct Stream {
    ResetBlock reset;
    std::vector<std::vector<std::uint8_t>> payloads;
};

// One encoder makes all packets in sequence and the reset block is taken before the first of them,
// so the payloads belong in this order, starting from that block.
Stream encodeTones(QuendrixInstanceConfig* config, std::int32_t version, std::uint32_t bitrate) {
    codecenc::V012EncoderSettings settings;
    settings.version = version;
    settings.bitrate = bitrate;
    codecenc::V012TestEncoder encoder(config, settings);
    Stream stream;
    stream.reset = encoder.resetBlock();
    std::vector<float> signal[3];
    for (int packet = 0; packet < kPackets; ++packet) {
        for (int k = 0; k < 3; ++k) {
            signal[k].resize(kSamples);
            for (std::uint32_t i = 0; i < kSamples; ++i) {
                // The time runs on across packets, so the tones have no phase jump at packet
                // borders: packet 1 starts at sample 408, which is 10.625 ms.
                const double t = static_cast<double>(packet * kSamples + i) / 38400.0;
                const double f = k == 0 ? 440.0 : (k == 1 ? 1250.0 : 180.0);
                signal[k][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * f * t + k) +
                                                  0.05 * std::sin(2 * std::numbers::pi * 5 * f * t));
            }
        }
        stream.payloads.push_back(encoder.encode(signal[0].data(), signal[1].data(), signal[2].data(), kDuration).payload);
    }
    return stream;
}

// Version 0 pairs the histogram decoder with LegacyDecoder, the other versions pair the tree
// decoder with DoubleDecoder. Only one sample decoder is created, and whether legacy is set picks
// the path from then on.
void decodeStream(benchmark::State& state, std::int32_t version, std::uint32_t bitrate) {
    QuendrixInstanceConfig config;
    const Stream stream = encodeTones(&config, version, bitrate);
    HistogramDecoder histogram(&config);
    TreeDecoder tree(&config);
    std::unique_ptr<LegacyDecoder> legacy;
    std::unique_ptr<DoubleDecoder> wide;
    if (version == 0) {
        legacy = std::make_unique<LegacyDecoder>(&config);
    } else {
        wide = std::make_unique<DoubleDecoder>(&config);
    }
    auto context = std::make_unique<DecodeContext>();
    auto wideState = std::make_unique<DoublePrecisionStreamState>();
    std::vector<float> planes(kStride * 5);
    // codes holds two signals back to back, 816 values, and quad holds the third with 408.
    std::vector<std::int32_t> codes(2 * kSamples), quad(kSamples);
    // 2040 * 1,000,000 / 192,000 is exactly 10,625, so the integer division loses nothing.
    const std::uint64_t microseconds = std::uint64_t{kDuration} * 1'000'000u / 192'000u;

    std::int64_t packets = 0;
    // One iteration decodes the whole stream: 64 packets, or 0.68 s.
    for (auto _ : state) {
        context->streamVersion = version;
        // The decoder state outlives an iteration, so it is set back to the reset block here;
        // otherwise packet 0 would be decoded with the state left by packet 63. The values that
        // configure returns set up the entropy decoder, so this must come before the packets.
        if (legacy) {
            legacy->seedStream(stream.reset.bytes + 5, context.get(), wideState.get());
            const auto c = legacy->configure(bitrate, context.get(), wideState.get());
            histogram.configure(c.turnover, c.escapeWidth);
        } else {
            wide->resetState(stream.reset.bytes + 5, context.get(), wideState.get());
            tree.escapeWidth = wide->configure(bitrate, context.get(), wideState.get());
        }
        for (const auto& payload : stream.payloads) {
            // The entropy-coded data starts after the first 5 payload bytes.
            const std::uint8_t* area = payload.data() + 5;
            const auto available = static_cast<std::uint32_t>(payload.size() - 5);
            std::uint32_t used = 0, quadUsed = 0;
            if (legacy) {
                // The first call reports in used how many bytes it took; the quad codes begin
                // right there, with only the remainder available.
                histogram.decode(area, available, 2 * kSamples, codes.data(), &used);
                histogram.decodeQuad(area + used, available - used, kSamples, quad.data(), &quadUsed);
            } else {
                tree.decode(area, available, 2 * kSamples, codes.data(), &used, context->bitrate,
                            static_cast<std::uint32_t>(version));
                tree.decode(area + used, available - used, kSamples, quad.data(), &quadUsed, context->bitrate,
                            static_cast<std::uint32_t>(version));
            }
            float sum = 0.0f;
            std::uint32_t count = 0;
            const ResidualSymbols symbols{codes.data(), codes.data() + kSamples, quad.data()};
            const auto bytes = 8u + static_cast<std::uint32_t>(payload.size());
            if (legacy) {
                legacy->decodeBlock(symbols, PlaneSet{planes.data(), kStride}, kSamples, &sum, &count, context.get(),
                                    wideState.get());
                // Adaptation comes after decodeBlock because it takes the sum and count of this
                // same packet.
                legacy->adaptStep(microseconds, bytes, sum, count, context.get(), wideState.get());
            } else {
                wide->decodeBlock(symbols, PlaneSet{planes.data(), kStride}, kSamples, &sum, &count, context.get(),
                                  wideState.get());
                wide->adaptStep(microseconds, bytes, 2 * kSamples, sum, count, context.get(), wideState.get());
            }
            benchmark::DoNotOptimize(planes.data());
            ++packets;
        }
    }
    const double streamSeconds = static_cast<double>(packets) * kDuration / 192000.0;
    // kIsRate divides by the time the registration selects, process CPU or wall clock, so one
    // counter serves both sets of figures.
    state.counters["stream_s_per_s"] = benchmark::Counter(streamSeconds, benchmark::Counter::kIsRate);
}

void BM_DecodeVersion0(benchmark::State& state) { decodeStream(state, 0, 320); }
void BM_DecodeVersion1(benchmark::State& state) { decodeStream(state, 1, 320); }
void BM_DecodeVersion2(benchmark::State& state) { decodeStream(state, 2, 448); }

// Per CPU second of the process (both decoding threads together) ...
BENCHMARK(BM_DecodeVersion0)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeVersion1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeVersion2)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
// ... and per wall-clock second, with channel 1 on the worker thread.
BENCHMARK(BM_DecodeVersion0)->UseRealTime()->Unit(benchmark::kMillisecond);
// The same functions are registered a second time; the library keeps the results apart by adding
// the kind of time to the name.
BENCHMARK(BM_DecodeVersion1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeVersion2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
