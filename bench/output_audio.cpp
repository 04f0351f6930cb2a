// Speed of the output path's block processors, as multiples of real time at
// 192,000 samples per second where they run per sample (the "realtime"
// counter): the test-signal generator with a sine and with the 384 Hz square
// (the most harmonics per sample), the tilt correction over stereo blocks and
// the display hook's write; and the time of one order-13 recomputation of the
// high tilt correction's response, which runs on an owner's real-time thread
// whenever its time constant changes.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/emphasis.h"
#include "output/interface_sample_hook.h"
#include "output/old_samples.h"
#include "output/test_signal_generator.h"
#include "dsp/tilt.h"
#include "platform/aligned.h"
#include "platform/real_fft.h"
#include "runtime/instance_config.h"

namespace {

constexpr double kRate = 192'000.0;
constexpr std::uint32_t kBlock = 1024;

void setRealtime(benchmark::State& state, std::int64_t samplesPerIteration) {
    state.SetItemsProcessed(state.iterations() * samplesPerIteration);
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(samplesPerIteration) / kRate,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GeneratorPull(benchmark::State& state) {
    platform::RealFft::prepare();
    QuendrixInstanceConfig config;
    config.settings.testToneEnabled = true;
    config.settings.testSignal = static_cast<std::int32_t>(state.range(0));
    config.settings.testFrequency = static_cast<float>(state.range(1));
    config.settings.highTiltEnabled = state.range(2) != 0;
    config.settings.highTiltRc = 2.0f;
    auto generator = platform::alignedNew<TestSignalGenerator>(&config, static_cast<std::uint32_t>(state.range(3)));
    std::vector<float> block(kBlock);
    for (auto _ : state) {
        generator->pull(block.data(), kBlock);
        benchmark::DoNotOptimize(block.data());
    }
    setRealtime(state, kBlock);
    generator.reset();
    platform::RealFft::release();
}
// type, frequency, correction on, frame length
BENCHMARK(BM_GeneratorPull)->ArgNames({"type", "hz", "correction", "frame"})
    ->Args({0, 1000, 0, 1024})->Args({0, 1000, 1, 1024})->Args({0, 1000, 1, 8192})
    ->Args({1, 384, 0, 1024})->Args({1, 384, 0, 8192});

void BM_EmphasisRecompute(benchmark::State& state) {
    platform::RealFft::prepare();
    void* work = platform::RealFft::allocateWorkArea(platform::RealFft::workSize());
    auto emphasis = platform::alignedNew<Emphasis<1, 1>>();
    emphasis->configure(192'000.0f, static_cast<std::int32_t>(state.range(0)));
    emphasis->fftWorkArea = work;
    float tau = 1.0f;
    for (auto _ : state) {
        tau = tau == 1.0f ? 2.0f : 1.0f;  // every call computes
        emphasis->timeConstant = tau;
        emphasis->process();
        benchmark::DoNotOptimize(emphasis->response);
    }
    emphasis.reset();
    platform::RealFft::releaseWorkArea(work);
    platform::RealFft::release();
}
BENCHMARK(BM_EmphasisRecompute)->Arg(10)->Arg(13)->Unit(benchmark::kMillisecond);

void BM_TiltApply(benchmark::State& state) {
    Tilt tilt(192'000.0f, 0.5f);
    std::vector<float> block(2 * kBlock);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    for (auto _ : state) {
        tilt.apply(block.data(), kBlock, 2);
        benchmark::DoNotOptimize(block.data());
    }
    setRealtime(state, kBlock);  // stereo frames at the composite rate
}
BENCHMARK(BM_TiltApply);

void BM_HookWrite(benchmark::State& state) {
    auto history = platform::alignedShared<OldSamples>(192'000.0f, true);
    InterfaceSampleHook hook(history);
    std::vector<float> block(kBlock, 0.25f);
    for (auto _ : state) {
        hook.process(block.data(), kBlock);
    }
    setRealtime(state, kBlock);
}
BENCHMARK(BM_HookWrite);

}  // namespace

BENCHMARK_MAIN();
