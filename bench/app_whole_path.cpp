// Speed of the whole decoding path, every thread counted: datagrams held in
// memory go through the receiver's intake (with the redundancy rows), the
// block decoder with its worker, the playout, the composite regeneration and
// the output ring, and a sound card that is only a callback reads them through
// the stream-synced output, 1024 frames at a time. The stream is the end-to-end
// tests' (1 kHz left, 3 kHz right at -12 dBFS, version 3 at 320 kbit/s, blocks
// of 8 packets and 6 rows), made once by their sender from the test stream tool.
//
// Each iteration hands the receiver one block (160 ms of stream) and, once the
// player has put it into the output ring, reads 160 ms from the callback.
// "realtime" is stream seconds per second of CPU time of the whole process;
// the per-thread shares come from /proc.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/decoder_controller.h"
#include "common/wait.h"
#include "player/playout_interfaces.h"
#include "platform/aligned.h"
#include "platform/support/thread_cpu.h"
#include "runtime/instance_config.h"
#include "soundcard/audio_callback_provider.h"
#include "soundcard/stream_synced_soundcard_output.h"

namespace {

constexpr double kRate = 192000.0;
constexpr std::uint32_t kFrames = 1024;
constexpr std::uint32_t kBlockSamples = 8 * 3840;
constexpr int kBlocks = 180;  // 28.8 s of stream
constexpr std::int32_t kPort = 8854;

struct Datagram {
    std::int64_t due;  // nanoseconds after the stream's first sample
    std::vector<std::uint8_t> bytes;
};

std::vector<Datagram> loadStream() {
    // The build folder compiles with paths relative to itself, and holds bench/.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path build = exe.parent_path().parent_path();
    const std::filesystem::path source =
        std::filesystem::weakly_canonical(build / std::filesystem::path(__FILE__)).parent_path().parent_path();
    const std::string command = "/usr/bin/python3 " + (source / "tests/e2e/stream_sender.py").string() + " --tool " +
                                (build / "make_test_stream").string() +
                                " --dump --seconds " + std::to_string(kBlocks * kBlockSamples / kRate);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::vector<Datagram> out;
    long long due = 0;
    static char hex[20000];
    while (std::fscanf(pipe, "%lld %19999s", &due, hex) == 2) {
        Datagram d{due, {}};
        for (const char* p = hex; p[0] != 0 && p[1] != 0; p += 2) {
            d.bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        }
        out.push_back(std::move(d));
    }
    if (::pclose(pipe) != 0 || out.empty()) throw std::runtime_error("the stream sender failed: " + command);
    return out;
}

class CallbackCard final : public AudioCallbackProvider {
public:
    CallbackCard() : AudioCallbackProvider(1, 192000) {}
    void call(float* output, std::uint32_t frames) { invokeCallback(nullptr, output, frames); }
};

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each thread of the process, by name.
std::map<std::string, double> threadCpuSeconds() {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& [name, ticks] : platformtest::threadCpuTicks()) out[name] = static_cast<double>(ticks) / tick;
    return out;
}

double threadCpuNow() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_WholePath(benchmark::State& state) {
    static const std::vector<Datagram> stream = loadStream();
    auto config = std::make_unique<QuendrixInstanceConfig>();
    CallbackCard* card = nullptr;
    QuendrixStandaloneDecoderController::Options options;
    options.receiver.runArrivalTimer = false;
    options.buildSink = [&card](QuendrixInstanceConfig* c, const std::shared_ptr<PlayoutPlayer>& player,
                                QuendrixReceiver&, std::int32_t, bool) {
        auto stream = std::make_unique<CallbackCard>();
        card = stream.get();
        auto output = std::make_unique<StreamSyncedSoundcardOutput>(stream.get(), player, c);
        return CompositeSink{std::move(stream), std::move(output)};
    };
    auto controller = std::make_unique<QuendrixStandaloneDecoderController>(config.get(), std::move(options));
    controller->setSoundcard(0);
    controller->enable();
    QuendrixReceiver& receiver = controller->receiver();
    PlayoutPlayer& player = *controller->player();
    std::vector<float> out(kFrames);

    const std::map<std::string, double> threadsBefore = threadCpuSeconds();
    const double cpuBefore = processCpuSeconds();
    std::size_t next = 0;
    int blocks = 0;
    double intakeCpu = 0.0;  // this thread's share: intake, rows and the decoder's own half
    double cardCpu = 0.0;    // and the sound card's callback
    const std::int64_t start = 1'000'000'000;
    for (auto _ : state) {
        if (next >= stream.size()) {
            state.SkipWithError("the stream ran out");
            break;
        }
        const std::uint32_t before = player.outputRingFill();
        const std::int64_t blockDue = stream[next].due;
        // One block: its normal packets and its rows, which share the last packet's due time.
        int taken = 0;
        const double intakeStart = threadCpuNow();
        while (next < stream.size() && (taken < 8 || stream[next].due == stream[next - 1].due)) {
            const Datagram& d = stream[next++];
            receiver.transport().processPacket(d.bytes.data(), static_cast<std::uint32_t>(d.bytes.size()), start + d.due, kPort);
            ++taken;
        }
        intakeCpu += threadCpuNow() - intakeStart;
        (void)blockDue;
        // The playout thread plays the block into the output ring; then the card reads as much.
        qxtest::waitUntil([&] { return player.outputRingFill() >= before + kBlockSamples; }, std::chrono::seconds(2));
        const double cardStart = threadCpuNow();
        for (std::uint32_t n = 0; n < kBlockSamples; n += kFrames) card->call(out.data(), kFrames);
        cardCpu += threadCpuNow() - cardStart;
        benchmark::DoNotOptimize(out.data());
        ++blocks;
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    const std::map<std::string, double> threadsAfter = threadCpuSeconds();
    const double streamSeconds = blocks * kBlockSamples / kRate;
    state.counters["realtime"] = streamSeconds / cpu;
    for (const auto& [name, seconds] : threadsAfter) {
        const auto was = threadsBefore.find(name);
        const double used = seconds - (was != threadsBefore.end() ? was->second : 0.0);
        if (used > 0.0) state.counters["share_" + name] = used / cpu;
    }
    state.counters["share_intake_and_decoding"] = intakeCpu / cpu;
    state.counters["share_card_callback"] = cardCpu / cpu;
    controller->disable();
}
BENCHMARK(BM_WholePath)->Iterations(kBlocks - 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
