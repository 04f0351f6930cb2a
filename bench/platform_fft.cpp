// Speed of the real FFT at the frame sizes of the normal stream (1024 points)
// and of its four-times oversampled limiter (4096 points), in place as the
// modulator calls it. Each iteration restores the frame first (a copy of a few
// kilobytes, small next to the transform) so that every run sees the same data.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <vector>

#include "platform/real_fft.h"

namespace {

using platform::RealFft;

std::vector<float> testFrame(int order) {
    const std::size_t n = std::size_t{1} << order;
    std::vector<float> frame(n + 32, 0.0f);
    for (std::size_t t = 0; t < n; ++t) {
        frame[t] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(t)) +
                                      0.25 * std::cos(0.37 * static_cast<double>(t)));
    }
    return frame;
}

void BM_ForwardInPlace(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    void* work = RealFft::allocateWorkArea(RealFft::workSize());
    const std::vector<float> source = testFrame(order);
    std::vector<float> frame = source;
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), frame.begin());
        RealFft::forward(order, frame.data(), work);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (std::int64_t{1} << order));
    RealFft::releaseWorkArea(work);
}

void BM_InverseInPlace(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    void* work = RealFft::allocateWorkArea(RealFft::workSize());
    std::vector<float> spectrum = testFrame(order);
    RealFft::forward(order, spectrum.data(), work);
    std::vector<float> frame = spectrum;
    for (auto _ : state) {
        std::copy(spectrum.begin(), spectrum.end(), frame.begin());
        RealFft::inverse(order, frame.data(), work);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (std::int64_t{1} << order));
    RealFft::releaseWorkArea(work);
}

BENCHMARK(BM_ForwardInPlace)->Arg(10)->Arg(12);
BENCHMARK(BM_InverseInPlace)->Arg(10)->Arg(12);

}  // namespace

int main(int argc, char** argv) {
    RealFft::prepare();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    RealFft::release();
    return 0;
}
