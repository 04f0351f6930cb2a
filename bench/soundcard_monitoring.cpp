// The monitoring path's real-time share at 192 kHz, on one core: `process`
// (decoding the composite to stereo, with de-emphasis) on the playout thread,
// and the callback that plays the stereo ring through the resampler on the
// monitoring card's thread. 4,096 samples last 21.3 ms; the targets are 25x
// real time for `process` and 60x for the callback.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "soundcard/monitoring_player.h"
#include "platform/real_fft.h"
#include "runtime/instance_config.h"
#include "soundcard/audio_callback_provider.h"

namespace {

constexpr std::uint32_t kBlock = 4096;

void realTime(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / 192000.0,
                                                       benchmark::Counter::kIsRate);
}

struct Rig {
    Rig() {
        platform::RealFft::prepare();
        config.settings.deemphasisMode.store(1);
        stream = std::make_unique<AudioCallbackProvider>(2u, 192000u);
        player = MonitoringPlayer::create(stream.get(), &config);
        // A stereo programme with its pilot, a second long.
        composite.resize(192000);
        for (std::size_t n = 0; n < composite.size(); ++n) {
            const double t = static_cast<double>(n) / 192000.0;
            const double theta = 2 * std::numbers::pi * 19000.0 * t;
            composite[n] = static_cast<float>(0.45 * std::sin(2 * std::numbers::pi * 1000.0 * t) +
                                              0.45 * std::sin(2 * std::numbers::pi * 3000.0 * t) * std::sin(2 * theta) +
                                              0.09 * std::sin(theta));
        }
        out.resize(2 * kBlock);
    }
    ~Rig() {
        player.reset();
        platform::RealFft::release();
    }

    QuendrixInstanceConfig config;
    std::unique_ptr<AudioCallbackProvider> stream;
    std::unique_ptr<MonitoringPlayer> player;
    std::vector<float> composite;
    std::vector<float> out;
};

// Nobody reads the ring here: the writer never waits for its reader.
void BM_MonitoringProcess(benchmark::State& state) {
    Rig rig;
    std::size_t at = 0;
    for (auto _ : state) {
        rig.player->process(rig.composite.data() + at, kBlock, false);
        at = (at + kBlock) % (rig.composite.size() - kBlock);
    }
    realTime(state);
}
BENCHMARK(BM_MonitoringProcess);

// The longest ring (Delay 9 s), filled with 7.5 s of decoded stereo first;
// 300 callbacks take 6.4 s of it.
void BM_MonitoringCallback(benchmark::State& state) {
    Rig rig;
    rig.config.settings.delaySeconds.store(9.0f);
    for (std::size_t block = 0; block < 7 * 192000 / kBlock + 24; ++block) {
        rig.player->process(rig.composite.data() + (block * kBlock) % (rig.composite.size() - kBlock), kBlock, false);
    }
    for (auto _ : state) {
        rig.player->audioCallback(nullptr, rig.out.data(), kBlock);
        benchmark::DoNotOptimize(rig.out.data());
    }
    realTime(state);
}
BENCHMARK(BM_MonitoringCallback)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
