// The whole receiving chain on six-second test streams (L = 1 kHz, R = 10 kHz
// at 0.5, pilot, RDS, 320 kbit/s, packets of 10 ms), normal and Quendrix+:
// datagrams through the receiver, the block decoder, the RDS generator and the
// player into the output ring, and the sound card's side reading it back.
//
// Every figure is process CPU time of all threads (run it on one core, e.g.
// `taskset -c 0`), reported as seconds of composite per CPU second ("x real
// time") or as CPU milliseconds per second of composite:
//   - PacketsToRing: the whole chain, packets to the output ring;
//   - Reception: the packet intake alone (the decoding step only keeps count);
//   - Decoding: the block decoder alone on the same packets;
//   - Playout: intake, regeneration and output step, the decoded chunks
//     replayed; its output_step counter is the output step's own share, so
//     regeneration = Playout - Reception - output step;
//   - CardSide: the player's fill, 4096 samples a call, over the stream.

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/real_fft.h"
#include "runtime/cpu_probe.h"
#include "tests/codec/packet_support.h"
#include "tools/composite_render.h"
#include "tools/test_stream.h"

namespace {

using compositerender::Datagram;

// Sets the length of the generated streams, the numerator of the speed counters and the block
// count in BM_CardSide, so changing it keeps all three in step.
constexpr double kStreamSeconds = 6.0;

// Describes the stream, hands the description to the Python packet writer through a temporary file
// and parses what the writer prints into datagrams. A failure to create the file or to start or
// finish the writer throws, so no benchmark runs on a partial stream.
std::vector<Datagram> makeDatagrams(bool plus) {
    teststream::StreamOptions options;
    options.seconds = kStreamSeconds;
    // 1920 samples at 192 kHz are 10 ms, and BM_Reception steps its arrival time by that same
    // amount; change the two together.
    options.packetSamples = 1920;
    options.plus = plus;
    options.channel0 = {{1000.0, 0.5}};
    options.channel1 = {{10000.0, 0.5}};
    // The largest product, 15 * 4099 = 61485, still fits 16 bits, so the casts lose nothing and
    // the sixteen groups all differ.
    for (std::uint16_t g = 0; g < 16; ++g) {
        options.groups.push_back({0x5E21, static_cast<std::uint16_t>(0x0400 + g), static_cast<std::uint16_t>(g * 977),
                                  static_cast<std::uint16_t>(g * 4099)});
    }
    const std::vector<std::string> descriptions = teststream::makeStream(options);
    // A writable array, because mkstemp replaces the X characters in place; the descriptor it
    // opens is closed again, as only the name is needed.
    char path[] = "/tmp/player_render_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot make a temporary file");
    ::close(fd);
    {
        // The inner block destroys the stream, which flushes and closes the file before the
        // command below reads it.
        std::ofstream out(path);
        out << "[";
        for (std::size_t k = 0; k < descriptions.size(); ++k) out << (k ? ",\n" : "") << descriptions[k];
        out << "]\n";
    }
    // The two macros must be string literals, as they are joined to their neighbours at compile
    // time. The shell feeds the temporary file to the writer's standard input.
    const std::string command = std::string(QX_PYTHON " " QX_TESTS_DIR "/net/packet_writer.py build - < ") + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run the packet writer");
    std::string text;
    char buffer[65536];
    // Drains the pipe to its end before pclose: a writer with more output than the pipe holds
    // would otherwise not be able to finish.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    // pclose waits for the writer, so the file can be removed straight after; the status is tested
    // only then, so that a failed writer leaves no file behind.
    const int status = ::pclose(pipe);
    std::remove(path);
    if (status != 0) throw std::runtime_error("the packet writer failed");
    std::istringstream in(text);
    return compositerender::readStream(in);
}

// The first call builds both streams, whichever is asked for, and later calls return the same
// objects. Callers fetch the stream before their timing loop to keep this cost out of the figures.
const std::vector<Datagram>& stream(bool plus) {
    static const std::vector<Datagram> normal = makeDatagrams(false);
    static const std::vector<Datagram> plusStream = makeDatagrams(true);
    return plus ? plusStream : normal;
}

// Planned as the program plans its transforms (estimated).
struct Transforms {
    Transforms() {
        platform::RealFft::prepare();
        probeProcessor();
    }
};

// The local static runs the constructor once per process, however many benchmarks call this.
void prepare() { static Transforms once; }

// Counts only the calling thread's CPU time, without its sleeps, so both ends of an interval must
// be taken on the same thread.
std::int64_t threadCpuNanoseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Widened before the multiplication, so the product is computed in 64 bits whatever the width
    // of time_t.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// kIsRate divides the value by the measured CPU time: three iterations are 18 s of composite, and
// if they cost 0.9 s of CPU the counter shows 20.
void setRealTimeCounter(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kStreamSeconds, benchmark::Counter::kIsRate);
}

void BM_PacketsToRing(benchmark::State& state) {
    prepare();
    const auto& datagrams = stream(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration gets a new configuration and chain, built and torn down while timing is
        // paused, so no pass inherits buffers or state from the one before.
        auto config = std::make_unique<QuendrixInstanceConfig>();
        config->settings.delaySeconds.store(9.0f);
        auto renderer = std::make_unique<compositerender::Renderer>(config.get());
        state.ResumeTiming();
        renderer->play(datagrams);
        state.PauseTiming();
        // The renderer holds a pointer to the configuration and so has to go first.
        renderer.reset();
        config.reset();
        state.ResumeTiming();
    }
    setRealTimeCounter(state);
}

// A decoding step that decodes nothing: the context just expects the next packet.
class CountingDecoder final : public QuendrixReceiver::Decoder {
public:
    // The packet that starts a stream arrives here and not in decodePacket, so it is passed on to
    // be counted as well.
    void reset(const PacketRecord& record, DecodeContext* context) override {
        context->streamVersion = record.version;
        decodePacket(record, context);
    }
    void decodePacket(const PacketRecord& record, DecodeContext* context) override {
        context->expectedTimestamp = timestamp::low32(context->expectedTimestamp + static_cast<std::uint32_t>(record.duration));
    }
};

void BM_Reception(benchmark::State& state) {
    const auto& datagrams = stream(true);
    for (auto _ : state) {
        state.PauseTiming();
        auto config = std::make_unique<QuendrixInstanceConfig>();
        config->settings.delaySeconds.store(9.0f);
        auto player = platform::alignedShared<QuendrixPlayer>(config.get());
        QuendrixReceiver::Options options;
        options.runArrivalTimer = false;
        // The factory ignores the ring it is offered: no samples are written, which leaves the
        // intake as the work being timed.
        options.decoder = [](QuendrixInstanceConfig*, DecodedSampleRing*) { return std::make_unique<CountingDecoder>(); };
        auto receiver = std::make_unique<QuendrixReceiver>(player, config.get(), std::move(options));
        receiver->start();
        state.ResumeTiming();
        // Arrival times are made up, in nanoseconds: packet 0 arrives at 0 and packet 100 at one
        // second, while the loop itself runs without waiting.
        std::int64_t arrival = 0;
        for (const Datagram& d : datagrams) {
            receiver->transport().processPacket(d.bytes.data(), static_cast<std::uint32_t>(d.bytes.size()), arrival, 8854);
            arrival += 10'000'000;
        }
        state.PauseTiming();
        // Stopped first, then released in reverse order of construction, since the receiver uses
        // the player and both were given the configuration.
        receiver->stop();
        receiver.reset();
        player.reset();
        config.reset();
        state.ResumeTiming();
    }
    setRealTimeCounter(state);
}

// Parses each datagram into the record form a decoder takes, with an arrival time of 0, so that
// decoding can run without a receiver.
std::vector<std::unique_ptr<PacketRecord>> records(const std::vector<Datagram>& datagrams) {
    std::vector<std::unique_ptr<PacketRecord>> out;
    for (const Datagram& d : datagrams) {
        VKS::Header header;
        VKS::parseHeader(d.bytes.data(), static_cast<std::uint32_t>(d.bytes.size()), header);
        auto record = std::make_unique<PacketRecord>();
        VKS::fillRecord(d.bytes.data(), static_cast<std::uint32_t>(d.bytes.size()), header, false, 0, 8854, *record);
        out.push_back(std::move(record));
    }
    return out;
}

void BM_Decoding(benchmark::State& state) {
    const auto recs = records(stream(true));
    QuendrixInstanceConfig config;
    codectest::DecodingRig rig(&config);
    // Room for five planes of 10240 samples each, the stride given to the PlaneSet below.
    std::vector<float> out(std::size_t{10240} * 5);
    for (auto _ : state) {
        for (std::size_t k = 0; k < recs.size(); ++k) {
            // The first packet goes through reset, which starts the stream anew, so one rig serves
            // all iterations.
            k == 0 ? rig.reset(*recs[k]) : rig.decode(*recs[k]);
            // Taking the samples out after every packet keeps the ring from filling up; this copy
            // is part of the figure.
            rig.ring->popEarliest(PlaneSet{out.data(), 10240}, 10240);
        }
        // Checked once per pass; a decoding error marks the benchmark as failed, so no speed is
        // reported for it.
        if (rig.context->error) state.SkipWithError("the stream failed to decode");
    }
    setRealTimeCounter(state);
}

// Decoded chunks of the stream, replayed into the receiver's ring.
struct DecodedStream {
    // Entry k here belongs to entry k of `planes`; the two vectors grow together and ReplayDecoder
    // reads them with one index.
    std::vector<DecodedChunk> chunks;
    std::vector<std::vector<float>> planes;  // five planes of each chunk, chunk-strided
};

// Decodes the Quendrix+ stream once per process and keeps the result. BM_Playout calls it ahead of
// its loop, so that the first replayed packet doesn't pay for the decoding.
const DecodedStream& decoded() {
    static const DecodedStream built = [] {
        DecodedStream s;
        const auto recs = records(stream(true));
        QuendrixInstanceConfig config;
        codectest::DecodingRig rig(&config);
        for (std::size_t k = 0; k < recs.size(); ++k) {
            k == 0 ? rig.reset(*recs[k]) : rig.decode(*recs[k]);
            auto chunk = rig.pop();
            if (!chunk) throw std::runtime_error("the stream failed to decode");
            std::vector<float> planes(std::size_t{5} * chunk->chunk.sampleCount);
            for (int p = 0; p < 5; ++p) {
                for (std::uint32_t i = 0; i < chunk->chunk.sampleCount; ++i) {
                    // Plane p starts at p * sampleCount: in a chunk of 1920 samples, sample 10 of
                    // plane 2 lands at index 3850.
                    planes[p * chunk->chunk.sampleCount + i] = chunk->at(p, i);
                }
            }
            s.chunks.push_back(chunk->chunk);
            s.planes.push_back(std::move(planes));
        }
        return s;
    }();
    return built;
}

// Stands in for the block decoder by writing one stored chunk per packet. Chunks are picked by
// count, not by timestamp, so packets have to come in stream order from the first one. It owns
// neither the ring nor the configuration.
class ReplayDecoder final : public QuendrixReceiver::Decoder {
public:
    explicit ReplayDecoder(DecodedSampleRing* ring, QuendrixInstanceConfig* config) : ring_(ring), config_(config) {}
    void reset(const PacketRecord& record, DecodeContext* context) override {
        // No real decoder runs to set the gains, so they are fixed here; the pilot's works out at
        // about 0.0904.
        context->pilotGain = 128.0f / 255.0f * 0.18f;
        context->rdsGain = 0.09f;
        context->streamVersion = record.version;
        // The stored chunks come from the Quendrix+ stream, so the mode has to match them.
        config_->plusMode.store(true);
        next_ = 0;
        decodePacket(record, context);
    }
    void decodePacket(const PacketRecord& record, DecodeContext* context) override {
        const DecodedStream& s = decoded();
        const DecodedChunk& chunk = s.chunks[next_];
        // The samples are in the ring before the chunk describing them is pushed, so whoever takes
        // the chunk finds its samples in place.
        ring_->writePlanes(chunk.timestamp, ConstPlaneSet(s.planes[next_].data(), chunk.sampleCount), chunk.sampleCount);
        DecodedChunk copy = chunk;
        // The stored chunk carries the arrival time 0 from `records`; the copy takes that of the
        // packet being replayed and leaves the shared original unchanged.
        copy.arrivalTime = record.arrivalTime;
        ring_->pushChunk(copy);
        next_ = (next_ + 1) % s.chunks.size();
        context->expectedTimestamp = timestamp::low32(context->expectedTimestamp + chunk.sampleCount);
    }

private:
    DecodedSampleRing* ring_;
    QuendrixInstanceConfig* config_;
    std::size_t next_ = 0;
};

// Times the output step on the playout thread.
class TimedPlayer final : public PlayoutPlayer {
public:
    explicit TimedPlayer(std::shared_ptr<QuendrixPlayer> player) : inner_(std::move(player)) {}
    PlayoutModulator& modulator(bool plus) override { return inner_->modulator(plus); }
    std::uint8_t plusFlag() const override { return inner_->plusFlag(); }
    void setPlusFlag(std::uint8_t flag) override { inner_->setPlusFlag(flag); }
    std::int32_t switchCounter() const override { return inner_->switchCounter(); }
    void setSwitchCounter(std::int32_t count) override { inner_->setSwitchCounter(count); }
    void setMeasuredSpeed(double speed) override { inner_->setMeasuredSpeed(speed); }
    double streamSpeed() const override { return inner_->streamSpeed(); }
    void outputStep() override {
        const std::int64_t begin = threadCpuNanoseconds();
        inner_->outputStep();
        // The time is added before the step is counted, so a thread that has seen N steps also
        // sees the time of those N.
        outputNanoseconds_.fetch_add(threadCpuNanoseconds() - begin);
        steps_.fetch_add(1);
    }
    MpxOutputRing& outputRing() override { return inner_->outputRing(); }
    Timestamp fillOutput(float* block, std::uint32_t count) override { return inner_->fillOutput(block, count); }
    std::uint32_t outputRingFill() const override { return inner_->outputRingFill(); }
    void setReadNotification(ReadNotification notification) override {
        inner_->setReadNotification(std::move(notification));
    }
    // Atomic because the thread running the output step adds to them while the benchmark's thread
    // reads.
    std::atomic<std::int64_t> outputNanoseconds_{0};
    std::atomic<std::uint64_t> steps_{0};

private:
    std::shared_ptr<QuendrixPlayer> inner_;
};

void BM_Playout(benchmark::State& state) {
    prepare();
    const auto& datagrams = stream(true);
    decoded();
    std::int64_t outputNanoseconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto config = std::make_unique<QuendrixInstanceConfig>();
        config->settings.delaySeconds.store(9.0f);
        // This clock moves only when set, so the receiver and player see the packets' own timing
        // however fast the loop runs.
        platform::ManualSteadyClock clock(1'000'000'000);
        auto player = std::make_shared<TimedPlayer>(
            platform::alignedShared<QuendrixPlayer>(config.get(), QuendrixPlayer::Options{}, clock));
        QuendrixReceiver::Options options;
        options.runArrivalTimer = false;
        QuendrixInstanceConfig* raw = config.get();
        options.decoder = [raw](QuendrixInstanceConfig*, DecodedSampleRing* ring) {
            return std::make_unique<ReplayDecoder>(ring, raw);
        };
        options.rdsGenerator = std::make_unique<RdsGenerator>(config.get());
        auto receiver = std::make_unique<QuendrixReceiver>(player, config.get(), std::move(options), clock);
        receiver->start();
        state.ResumeTiming();
        std::int64_t arrival = clock.nanoseconds();
        for (const Datagram& d : datagrams) {
            // Holds a packet back while it is more than 192000 samples, one second, ahead of the
            // playback position, so the intake can't outrun the playout thread.
            compositerender::waitFor([&] {
                return timestamp::difference(d.timestamp, receiver->playbackTimestamp()) <= 192000;
            }, 30.0);
            clock.set(arrival);
            receiver->transport().processPacket(d.bytes.data(), static_cast<std::uint32_t>(d.bytes.size()), arrival, 8854);
            arrival += static_cast<std::int64_t>(d.duration * 1'000'000'000u / 192000u);
        }
        // Playout goes on after the last packet is handed in; waiting for as many output steps as
        // packets keeps that remaining work inside the timing.
        compositerender::waitFor([&] { return player->steps_.load() >= datagrams.size(); }, 60.0);
        state.PauseTiming();
        // Has to be read before the player is released below.
        outputNanoseconds += player->outputNanoseconds_.load();
        receiver->stop();
        receiver.reset();
        player.reset();
        config.reset();
        state.ResumeTiming();
    }
    setRealTimeCounter(state);
    // Nanoseconds to milliseconds, per second of composite: 90,000,000 ns over three iterations
    // (18 s) gives 5.
    state.counters["output_step_ms_per_s"] =
        static_cast<double>(outputNanoseconds) / 1e6 / (static_cast<double>(state.iterations()) * kStreamSeconds);
}

void BM_CardSide(benchmark::State& state) {
    prepare();
    const auto& datagrams = stream(true);
    auto config = std::make_unique<QuendrixInstanceConfig>();
    config->settings.delaySeconds.store(9.0f);
    compositerender::Renderer renderer(config.get());
    // Fills the output ring before the loop, so only the reading side is timed.
    renderer.play(datagrams);
    std::vector<float> block(4096);
    // Rounds down to whole blocks: 1,152,000 / 4096 = 281.25 becomes 281.
    const auto blocks = static_cast<std::size_t>(kStreamSeconds * 192000 / 4096);
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocks; ++b) renderer.player().fillOutput(block.data(), 4096);
    }
    setRealTimeCounter(state);
}

// Process CPU time is needed because much of the work is done on threads other than the
// benchmark's own. Iterations are fixed, as each one already runs a whole stream.
BENCHMARK(BM_PacketsToRing)->Arg(1)->Arg(0)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Reception)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Decoding)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Playout)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CardSide)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
