// Speed of what runs for every decoded chunk before the frame step, on one
// core: the modulator's input step (continuity, pilot tracking, carrier lookup,
// buffer writes), the RDS waveform generator with the playout thread's drain,
// and the modulator's RDS feed. Chunks are 10 ms (1920 samples at 192 kHz);
// `realtime` is how many times faster than the stream plays.
//
// The input step runs without RDS, so the frame step's gate stops it at once;
// a reset after each chunk keeps the buffers from filling (its cost, a few
// hundred nanoseconds, is inside the figure).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/aligned.h"
#include "player/mpx_modulator.h"
#include "player/rds_generator.h"
#include "runtime/instance_config.h"

namespace {

constexpr std::uint32_t kChunk = 1920;
constexpr double kRate = 192000.0;

void setRealtime(benchmark::State& state) {
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kChunk / kRate,
                                                    benchmark::Counter::kIsRate);
}

void BM_InputStep(benchmark::State& state) {
    auto config = std::make_unique<QuendrixInstanceConfig>();
    const MPXModulator::Geometry geometry = state.range(0) != 0 ? MPXModulator::kPlusGeometry
                                                                : MPXModulator::kNormalGeometry;
    auto modulator = platform::alignedNew<MPXModulator>(config.get(), geometry);
    std::vector<float> planes(5 * kChunk);
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>(std::sin(0.001 * i));
    const ConstPlaneSet view(planes.data(), kChunk);
    Timestamp ts = 0;
    for (auto _ : state) {
        const Timestamp end = timestamp::low32(ts + kChunk);
        // An encoder pilot 1 Hz fast, so the tracker corrects every chunk.
        const double transmitted = std::fmod(19001.0 * static_cast<double>(end) / kRate, 1.0);
        modulator->input(ts, view, kChunk, transmitted, end, 1.0f);
        modulator->reset(end);
        ts = end;
    }
    setRealtime(state);
}
BENCHMARK(BM_InputStep)->Arg(0)->Arg(1)->ArgName("plus");

void BM_RdsGeneratorAndDrain(benchmark::State& state) {
    auto config = std::make_unique<QuendrixInstanceConfig>();
    auto generator = std::make_unique<RdsGenerator>(config.get());
    RdsSideData side;
    side.count = 12;
    for (std::uint32_t i = 0; i < side.count; ++i) side.bits[i] = (i * 7) % 3 == 0;
    std::vector<float> block(4096);
    Timestamp ts = 0;
    for (auto _ : state) {
        generator->generate(&side, 0.09f, ts, 1940);
        RdsOutputRing& ring = generator->output();
        const std::uint32_t n = ring.count;
        for (std::uint32_t i = 0; i < n; ++i) block[i] = ring.samples[(ring.readIndex + i) % RdsOutputRing::kSize];
        ring.readIndex = (ring.readIndex + n) % RdsOutputRing::kSize;
        ring.outputTimestamp = timestamp::low32(ring.outputTimestamp + n);
        ring.count = 0;
        benchmark::DoNotOptimize(block.data());
        ts += 1940;
    }
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1940 / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RdsGeneratorAndDrain);

void BM_RdsFeed(benchmark::State& state) {
    auto config = std::make_unique<QuendrixInstanceConfig>();
    auto modulator = platform::alignedNew<MPXModulator>(config.get(), MPXModulator::kNormalGeometry);
    std::vector<float> block(kChunk, 0.25f);
    Timestamp ts = 0;
    modulator->reset(ts);
    for (auto _ : state) {
        modulator->feedRds(block.data(), kChunk, ts, 1.0f);
        ts = timestamp::low32(ts + kChunk);
        modulator->reset(ts);
    }
    setRealtime(state);
}
BENCHMARK(BM_RdsFeed);

}  // namespace

BENCHMARK_MAIN();
