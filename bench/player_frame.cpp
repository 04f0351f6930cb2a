// Speed of the modulator's frame step and its two spectral stages on one core,
// as multiples of real time at 192 kHz (`realtime`): a frame step completes H
// samples (512 normal, 7680 Quendrix+). The Quendrix+ figures run the stream
// kind they serve: refinement in the band filter, clipping passes in the
// limiter. The programme runs 6 dB over the limit level, so the limiter does
// all of its work; `quiet` scales programme and limit to -200 dBFS, where
// denormal arithmetic would show against the loud run.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/aligned.h"
#include "platform/real_fft.h"
#include "player/band_limit_stage.h"
#include "player/composite_limiter.h"
#include "player/mpx_modulator.h"
#include "runtime/cpu_probe.h"
#include "runtime/instance_config.h"

namespace {

constexpr double kRate = 192000.0;

// The transforms are planned as the program plans them (estimated), so the
// figures are those of the frame step it runs.
void prepare() {
    platform::RealFft::prepare();
    probeProcessor();
}

MPXModulator::Geometry geometryOf(const benchmark::State& state) {
    return state.range(0) != 0 ? MPXModulator::kPlusGeometry : MPXModulator::kNormalGeometry;
}

void setRealtime(benchmark::State& state, std::uint32_t samplesPerCall) {
    state.counters["realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * samplesPerCall / kRate, benchmark::Counter::kIsRate);
}

// Whole frames: the input buffers are topped up and the output drained by
// position, outside the timing of nothing (both are a few copies).
void frameStep(benchmark::State& state, float amplitude) {
    const float limit = amplitude;  // the programme peaks near twice this
    prepare();
    auto config = std::make_unique<QuendrixInstanceConfig>();
    const MPXModulator::Geometry geometry = geometryOf(state);
    config->plusMode = state.range(0) != 0;
    auto m = platform::alignedNew<MPXModulator>(config.get(), geometry);
    m->setPilotOn(true);
    const std::uint32_t h = geometry.hop;
    std::vector<float> planes(std::size_t{5} * h), rds(h), composite(16384), phases(16384);
    for (std::uint32_t i = 0; i < h; i += 5) {
        planes[i] = amplitude * std::sin(0.0327f * static_cast<float>(i));
        planes[h + i] = amplitude * std::sin(0.0211f * static_cast<float>(i));
        planes[3 * h + i] = planes[4 * h + i] = amplitude * 0.01f;
    }
    for (std::uint32_t i = 0; i < h; i += 81) rds[i] = amplitude * 2.0f;
    Timestamp ts = 0;
    // One hop of input makes one frame once the pipeline is full; chunks of
    // at most 3840 samples, as the input step takes them.
    const std::uint32_t pieces = (h + 3839) / 3840;
    const std::uint32_t chunk = h / pieces;
    for (auto _ : state) {
        for (std::uint32_t piece = 0; piece < pieces; ++piece) {
            const Timestamp end = timestamp::low32(ts + chunk);
            m->input(ts, ConstPlaneSet(planes.data() + piece * chunk, h), chunk,
                     std::fmod(static_cast<double>(end) * 19000.0 / kRate, 1.0), end, limit);
            m->feedRds(rds.data() + piece * chunk, chunk, ts, limit);
            Timestamp first = 0;
            m->readOutput(composite.data(), phases.data(), &first, 16384);
            m->clearStreamReset();
            ts = end;
        }
    }
    setRealtime(state, h);
}

void BM_FrameStep(benchmark::State& state) { frameStep(state, 0.5f); }
BENCHMARK(BM_FrameStep)->Arg(0)->Arg(1)->ArgName("plus")->Unit(benchmark::kMicrosecond);

void BM_FrameStepQuiet(benchmark::State& state) { frameStep(state, 1e-10f); }
BENCHMARK(BM_FrameStepQuiet)->Arg(0)->Arg(1)->ArgName("plus")->Unit(benchmark::kMicrosecond);

void BM_Limiter(benchmark::State& state) {
    prepare();
    QuendrixInstanceConfig config;
    const MPXModulator::Geometry geometry = geometryOf(state);
    const std::uint32_t n = geometry.frame;
    auto limiter = std::make_unique<CompositeLimiter>(n);
    limiter->setUp(&config);
    std::vector<float> source(n), composite(n), pilotRds(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        pilotRds[i] = 0.09f * std::sin(0.6217f * static_cast<float>(i));
        source[i] = pilotRds[i] + 1.6f * std::sin(0.0327f * static_cast<float>(i));
    }
    const bool masked = state.range(0) != 0;
    for (auto _ : state) {
        composite = source;
        limiter->limitFrame(composite.data(), pilotRds.data(), 1.0f, masked);
        benchmark::DoNotOptimize(composite.data());
    }
    setRealtime(state, geometry.hop);
}
BENCHMARK(BM_Limiter)->Arg(0)->Arg(1)->ArgName("plus")->Unit(benchmark::kMicrosecond);

// The frame's three band-filter calls: the refined channels and the
// quadrature plane each band-limited twice (Quendrix+), or once.
void BM_BandFilter(benchmark::State& state) {
    prepare();
    QuendrixInstanceConfig config;
    const MPXModulator::Geometry geometry = geometryOf(state);
    const std::uint32_t n = geometry.frame;
    SpectralGainStage stage(&config, geometry.fftOrder);
    std::vector<float> plane(n + 32), intervals(n + 32), source(n + 32), sourceIntervals(n + 32);
    for (std::uint32_t i = 0; i < n; i += 5) {
        source[i] = 0.5f * std::sin(0.0327f * static_cast<float>(i));
        sourceIntervals[i] = 0.005f;
    }
    const bool plus = state.range(0) != 0;
    for (auto _ : state) {
        if (plus) {
            for (int channel = 0; channel < 2; ++channel) {
                plane = source;
                intervals = sourceIntervals;
                stage.filterPlaneTwice(plane.data(), intervals.data(), 0.9f, 0.78f, 0.38f);
            }
            plane = source;
            stage.filterPlaneTwice(plane.data(), nullptr, 0.0f, 0.0f, 0.0f);
        } else {
            for (int channel = 0; channel < 3; ++channel) {
                plane = source;
                stage.filterPlane(plane.data(), nullptr, 0.0f, 0.0f, 0.0f);
            }
        }
        benchmark::DoNotOptimize(plane.data());
    }
    setRealtime(state, geometry.hop);
}
BENCHMARK(BM_BandFilter)->Arg(0)->Arg(1)->ArgName("plus")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
