// Speed of the stream-synced output's callback: one block of 1024 frames at
// 192 kHz, following the stream's speed with the ring away from its centre
// (so the read position is fractional), tilt correction on at an active RC,
// volume and the output tap. The player hands out a precomputed composite, so
// the figure is the sound-card side's own share. Reported as a multiple of
// real time ("realtime" counter: seconds of audio per second of work).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "output/sample_hook.h"
#include "runtime/instance_config.h"
#include "soundcard/audio_callback_provider.h"
#include "soundcard/stream_synced_soundcard_output.h"
#include "soundcard/support/stand_in_source.h"

namespace {

constexpr std::uint32_t kFrames = 1024;
constexpr double kRate = 192000.0;

class TablePlayer final : public sctest::StandInSource {
public:
    explicit TablePlayer(QuendrixInstanceConfig* config) : StandInSource(config), table_(192000) {
        for (std::size_t n = 0; n < table_.size(); ++n) {
            const double t = static_cast<double>(n) / kRate;
            table_[n] = static_cast<float>(0.09 * std::sin(2 * std::numbers::pi * 19000.0 * t) +
                                           0.4 * std::sin(2 * std::numbers::pi * 1000.0 * t));
        }
    }
    double streamSpeed() const override { return 1.0002; }
    Timestamp fillOutput(float* block, std::uint32_t count) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            block[i] = table_[position_];
            if (++position_ == table_.size()) position_ = 0;
        }
        return 0;
    }
    std::uint32_t outputRingFill() const override { return ring_.length() * 6 / 10; }

private:
    std::vector<float> table_;
    std::size_t position_ = 0;
};

class BenchStream final : public AudioCallbackProvider {
public:
    BenchStream() : AudioCallbackProvider(1, 192000) {}
    void call(float* output, std::uint32_t frames) { invokeCallback(nullptr, output, frames); }
};

class NullHook final : public SampleHook {
public:
    void process(const float* samples, std::int32_t count) override {
        benchmark::DoNotOptimize(samples);
        benchmark::DoNotOptimize(count);
    }
};

void BM_StreamSyncedCallback(benchmark::State& state) {
    auto config = std::make_unique<QuendrixInstanceConfig>();
    config->settings.tiltEnabled.store(true);
    config->settings.tiltRc.store(0.5f);
    config->settings.fmVolume.store(0.9f);
    config->outputHook.set(std::make_shared<NullHook>());
    auto player = std::make_shared<TablePlayer>(config.get());
    BenchStream stream;
    auto output = std::make_unique<StreamSyncedSoundcardOutput>(&stream, player, config.get());
    std::vector<float> block(kFrames);
    stream.call(block.data(), kFrames);  // the first call builds the resampler's tables
    for (auto _ : state) {
        stream.call(block.data(), kFrames);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamSyncedCallback)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
