// Decoding speed of stream version 3 at 320 kbit/s: payload parsing, entropy
// decoding, the sample decoder with its worker thread, the post-filter, the
// step adaptation and the ring write, over packets of 2040 composite samples
// (10.625 ms of stream) that the test encoder made from tones and noise.
//
// Reported as seconds of stream decoded per second:
//   - per CPU second of the whole process: both decoding threads added up, the
//     speed one thread alone would reach doing all of the work;
//   - per wall-clock second: channel 1 runs on the worker beside channel 0.
// A third pair of figures keeps the predictors in their costly filling phase
// (a reset before every packet), the worst case after a stream start.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "runtime/instance_config.h"
#include "tests/codec/packet_support.h"
#include "tools/codec_test_encoder.h"

namespace {

constexpr std::int32_t kDuration = 2040;
constexpr std::uint32_t kSamples = kDuration / 5;
constexpr int kPackets = 400;
constexpr double kPacketSeconds = kDuration / 192000.0;

struct Stream {
    std::vector<std::unique_ptr<PacketRecord>> records;
};

// Tones in every channel with some noise, so that the step adaptation and the
// entropy code work as they do on programme material.
const Stream& stream() {
    static const Stream built = [] {
        QuendrixInstanceConfig config;
        codecenc::TestEncoder encoder(&config, codecenc::EncoderSettings{});
        std::uint32_t state = 7;
        auto noise = [&state] {
            state = state * 1664525u + 1013904223u;
            return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        };
        Stream s;
        std::vector<float> planes[3];
        for (auto& p : planes) p.resize(kSamples);
        for (int k = 0; k < kPackets; ++k) {
            for (std::uint32_t i = 0; i < kSamples; ++i) {
                const double t = static_cast<double>(k * kSamples + i) / 38400.0;
                planes[0][i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 523.0 * t)) + 0.05f * noise();
                planes[1][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1760.0 * t)) + 0.05f * noise();
                planes[2][i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 330.0 * t)) + 0.02f * noise();
            }
            const auto packet = encoder.encode(planes[0].data(), planes[1].data(), planes[2].data(), kDuration);
            codectest::PacketOptions o;
            o.timestamp = static_cast<Timestamp>(k) * kDuration;
            o.duration = kDuration;
            o.reset = packet.reset;
            auto record = codectest::makeRecord(o, packet.payload);
            record->resetBlock = packet.resetBlock;
            s.records.push_back(std::move(record));
        }
        return s;
    }();
    return built;
}

void decodeStream(benchmark::State& state, bool resetEveryPacket) {
    const Stream& s = stream();
    QuendrixInstanceConfig config;  // logging off, as before the sinks are attached
    codectest::DecodingRig rig(&config);
    std::vector<float> out(10240 * 5);
    std::size_t next = 0;
    std::int64_t packets = 0;
    for (auto _ : state) {
        rig.play(s.records, next, resetEveryPacket);
        if (rig.context->error) {
            state.SkipWithError("the stream failed to decode");
            break;
        }
        rig.ring->popEarliest(PlaneSet{out.data(), 10240}, 10240);
        next = (next + 1) % s.records.size();
        ++packets;
    }
    state.counters["stream_s_per_s"] =
        benchmark::Counter(static_cast<double>(packets) * kPacketSeconds, benchmark::Counter::kIsRate);
}

void BM_Version3At320_ProcessCpu(benchmark::State& state) { decodeStream(state, false); }
void BM_Version3At320_Wall(benchmark::State& state) { decodeStream(state, false); }
void BM_Version3At320_FillingPhase_ProcessCpu(benchmark::State& state) { decodeStream(state, true); }
void BM_Version3At320_FillingPhase_Wall(benchmark::State& state) { decodeStream(state, true); }

BENCHMARK(BM_Version3At320_ProcessCpu)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Version3At320_Wall)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Version3At320_FillingPhase_ProcessCpu)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Version3At320_FillingPhase_Wall)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
