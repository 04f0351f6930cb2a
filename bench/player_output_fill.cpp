// The output path's real-time share at 192 kHz, on one core: the player's
// output step (modulator read-out to the ring) and the fill the sound card
// calls (ring read with its supervision), full, dry and on the backup file.
// 4,096 samples last 21.3 ms; the path's target is 200x real time, 107 us.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/backup_file_player.h"
#include "platform/aligned.h"
#include "player/quendrix_player.h"
#include "output/mpx_output_ring.h"
#include "output/output_fill.h"
#include "runtime/instance_config.h"

// The door the modulator keeps for its tests: here it fills the finished
// composite that the output step reads, without running the frame step.
struct MPXModulatorTestAccess {
    static void putOutput(MPXModulator& m, const float* composite, const float* phases, std::uint32_t n) {
        m.mpxOutputBuffer_.write(composite, n);
        m.phaseOutputBuffer_.write(phases, n);
    }
};

namespace {

constexpr std::uint32_t kBlock = 4096;

// A mono 192 kHz PCM16 WAV of `frames` frames of a slow ramp.
std::string writeBackupFile(std::uint32_t frames) {
    char name[] = "/tmp/qx-bench-backup-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return {};
    std::FILE* f = ::fdopen(fd, "wb");
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + frames * 2);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(192000);
    u32(384000);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>((i % 65536) - 32768);
        std::fwrite(&v, 2, 1, f);
    }
    std::fclose(f);
    return name;
}

struct FillRig {
    explicit FillRig(const std::string& backupFile = {}) {
        config.settings.setText(RuntimeSettings::kBackupFile, backupFile);
        config.settings.backupEnabled.store(!backupFile.empty());
        config.settings.shortDropsEnabled.store(true);
        config.settings.dropOnAbove.store(0.1f);
        config.settings.dropOffBelow.store(0.05f);
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(0.09f);
        backup = std::make_unique<BackupFilePlayer>(&config);
        fill = std::make_unique<OutputFill>(&config, *ring, *backup);
        fill->setReadNotification([this](Timestamp, std::uint32_t, bool) { ++notes; });
        composite.assign(kBlock, 0.25f);
        phase.assign(kBlock, 0.5f);
        out.resize(kBlock);
    }
    void writeBlock() {
        ring->write(ts, composite.data(), phase.data(), kBlock);
        ts += kBlock;
    }

    QuendrixInstanceConfig config;
    std::unique_ptr<MpxOutputRing> ring;
    std::unique_ptr<BackupFilePlayer> backup;
    std::unique_ptr<OutputFill> fill;
    std::vector<float> composite, phase, out;
    Timestamp ts = 0;
    std::uint64_t notes = 0;
};

void realTime(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / 192000.0,
                                                       benchmark::Counter::kIsRate);
}

// The writer keeps the ring full: every fill takes a whole block from slots.
void BM_FillFull(benchmark::State& state) {
    FillRig rig;
    for (int i = 0; i < 48; ++i) rig.writeBlock();
    rig.fill->fill(rig.out.data(), kBlock, false);
    for (auto _ : state) {
        state.PauseTiming();
        rig.writeBlock();
        state.ResumeTiming();
        benchmark::DoNotOptimize(rig.fill->fill(rig.out.data(), kBlock, false));
    }
    realTime(state);
}
BENCHMARK(BM_FillFull);

// Nothing arrives: every block is generated pilot.
void BM_FillDry(benchmark::State& state) {
    FillRig rig;
    for (auto _ : state) benchmark::DoNotOptimize(rig.fill->fill(rig.out.data(), kBlock, false));
    realTime(state);
}
BENCHMARK(BM_FillDry);

// A Delay change with composite buffered, at the longest Delays (the card's
// first read is one too): the fill re-centres without walking the slots.
void BM_FillAfterDelayChange(benchmark::State& state) {
    FillRig rig;
    rig.config.settings.delaySeconds.store(9.0f);
    for (int i = 0; i < 48; ++i) rig.writeBlock();
    bool longer = false;
    for (auto _ : state) {
        state.PauseTiming();
        rig.config.settings.delaySeconds.store(longer ? 9.0f : 8.5f);
        longer = !longer;
        rig.writeBlock();
        state.ResumeTiming();
        benchmark::DoNotOptimize(rig.fill->fill(rig.out.data(), kBlock, false));
    }
    realTime(state);
}
BENCHMARK(BM_FillAfterDelayChange);

// The stream is gone and the backup file plays in its place.
void BM_FillOnBackup(benchmark::State& state) {
    const std::string file = writeBackupFile(192'000);
    FillRig rig(file);
    rig.config.settings.backupForce.store(true);
    // Through the fade-in, letting the reader keep up as the sound card would.
    while (!rig.backup->onBackup()) {
        rig.fill->fill(rig.out.data(), kBlock, false);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (auto _ : state) {
        state.PauseTiming();
        while (rig.backup->buffered() < kBlock) std::this_thread::sleep_for(std::chrono::microseconds(50));
        state.ResumeTiming();
        benchmark::DoNotOptimize(rig.fill->fill(rig.out.data(), kBlock, false));
    }
    realTime(state);
    ::unlink(file.c_str());
}
BENCHMARK(BM_FillOnBackup);

// The output step: read-out, monitoring settings, ring write; the sound card
// keeps the ring from filling up.
void BM_OutputStep(benchmark::State& state) {
    QuendrixInstanceConfig config;
    auto player = platform::alignedNew<QuendrixPlayer>(&config);
    std::vector<float> composite(kBlock, 0.25f), phase(kBlock, 0.5f), out(kBlock);
    MPXModulator& m = player->modulator(true);
    for (auto _ : state) {
        state.PauseTiming();
        MPXModulatorTestAccess::putOutput(m, composite.data(), phase.data(), kBlock);
        Timestamp start = 0;
        player->outputRing().read(out.data(), kBlock, start);
        state.ResumeTiming();
        player->outputStep();
    }
    realTime(state);
}
BENCHMARK(BM_OutputStep);

}  // namespace

BENCHMARK_MAIN();
