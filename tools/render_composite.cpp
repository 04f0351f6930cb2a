// Plays a test stream through the real receiver, block decoder, RDS generator
// and player into a composite recording:
//
//   render_composite <stream.hex> <out.wav>
//
// The stream file holds one datagram a line in hex (as the packet writer's
// build prints them). The player's delay is 9 s, so its output ring holds 18 s
// of composite; longer streams are refused. Each datagram is handed to the
// receiver once playback is within 1 s of it, its arrival time on a manual
// steady clock advancing by the packet durations. When playout has taken every
// chunk, the ring's slots are written in timestamp order (empty ones as 0 and
// counted) into a mono 32-bit float WAV at the composite rate whose comment is
// the first sample's timestamp; the log goes to <out.wav>.log.
//
// A test tool: it links libsndfile, which the program itself only loads.

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/quendrix_receiver.h"
#include "net/steady_clock.h"
#include "net/vks_packet.h"
#include "platform/aligned.h"
#include "platform/real_fft.h"
#include "player/quendrix_player.h"
#include "player/rds_generator.h"
#include "runtime/cpu_probe.h"
#include "runtime/instance_config.h"
#include "runtime/logger.h"

namespace {

constexpr float kDelaySeconds = 9.0f;
constexpr std::uint32_t kCompositeRate = 192'000;

using Bytes = std::vector<std::uint8_t>;

// Every log line, as the program's log file would hold it.
class TextFileSink final : public QuendrixLogger::LogSink {
public:
    explicit TextFileSink(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {
        if (file_ == nullptr) throw std::runtime_error("cannot write " + path);
    }
    ~TextFileSink() override { std::fclose(file_); }
    void write(const char* text, std::size_t length) override { std::fwrite(text, 1, length, file_); }
    void write(const QuendrixLogger::LogRecord&) override {}
    bool wantsText() const override { return true; }
    void flush() override { std::fflush(file_); }

private:
    std::FILE* file_;
};

// The player as the receiver sees it, counting the output steps, so the tool
// knows when the playout thread has finished with the last chunk.
class CountingPlayer final : public PlayoutPlayer {
public:
    explicit CountingPlayer(std::shared_ptr<QuendrixPlayer> player) : player_(std::move(player)) {}

    PlayoutModulator& modulator(bool plus) override { return player_->modulator(plus); }
    std::uint8_t plusFlag() const override { return player_->plusFlag(); }
    void setPlusFlag(std::uint8_t flag) override { player_->setPlusFlag(flag); }
    std::int32_t switchCounter() const override { return player_->switchCounter(); }
    void setSwitchCounter(std::int32_t count) override { player_->setSwitchCounter(count); }
    void setMeasuredSpeed(double speed) override { player_->setMeasuredSpeed(speed); }
    double streamSpeed() const override { return player_->streamSpeed(); }
    void outputStep() override {
        player_->outputStep();
        steps_.fetch_add(1);
    }
    MpxOutputRing& outputRing() override { return player_->outputRing(); }
    Timestamp fillOutput(float* block, std::uint32_t count) override { return player_->fillOutput(block, count); }
    std::uint32_t outputRingFill() const override { return player_->outputRingFill(); }
    void setReadNotification(ReadNotification notification) override {
        player_->setReadNotification(std::move(notification));
    }

    std::uint64_t steps() const { return steps_.load(); }

private:
    std::shared_ptr<QuendrixPlayer> player_;
    std::atomic<std::uint64_t> steps_{0};
};

Bytes fromHex(const std::string& line, std::size_t number) {
    if (line.size() % 2 != 0) throw std::runtime_error("line " + std::to_string(number) + ": odd number of hex digits");
    Bytes out;
    for (std::size_t i = 0; i < line.size(); i += 2) {
        auto digit = [&](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw std::runtime_error("line " + std::to_string(number) + ": not a hex digit");
        };
        out.push_back(static_cast<std::uint8_t>(digit(line[i]) * 16 + digit(line[i + 1])));
    }
    return out;
}

struct Datagram {
    Bytes bytes;
    Timestamp timestamp = 0;
    std::uint64_t duration = 0;
};

std::vector<Datagram> readStream(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<Datagram> stream;
    std::string line;
    std::uint64_t total = 0;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        Datagram d;
        d.bytes = fromHex(line, number);
        VKS::Header header;
        if (VKS::parseHeader(d.bytes.data(), static_cast<std::uint32_t>(d.bytes.size()), header) != VKS::ParseResult::kOk ||
            header.recovery) {
            throw std::runtime_error("line " + std::to_string(number) + ": not a normal stream packet");
        }
        d.timestamp = header.timestamp;
        d.duration = header.duration;
        total += d.duration;
        stream.push_back(std::move(d));
    }
    if (stream.empty()) throw std::runtime_error(path + " holds no packets");
    const auto capacity = static_cast<std::uint64_t>(2.0f * kDelaySeconds * kCompositeRate);
    if (total > capacity) {
        throw std::runtime_error("the stream lasts " + std::to_string(total / kCompositeRate) +
                                 " s; the output ring holds at most 18 s");
    }
    return stream;
}

// Waits for `done`, at most `seconds`.
template <typename Condition>
bool waitFor(Condition done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void writeWav(const std::string& path, const std::vector<float>& samples, Timestamp first) {
    SF_INFO info = {};
    info.samplerate = static_cast<int>(kCompositeRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    const std::string comment = "first timestamp " + std::to_string(first);
    sf_set_string(file, SF_STR_COMMENT, comment.c_str());
    const auto written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    const int closed = sf_close(file);
    if (written != static_cast<sf_count_t>(samples.size()) || closed != 0) {
        throw std::runtime_error("writing " + path + " failed");
    }
}

int render(const std::string& streamPath, const std::string& wavPath) {
    const std::vector<Datagram> stream = readStream(streamPath);

    // What the decoder controller does once before any player exists.
    platform::RealFft::prepare();
    probeProcessor();
    QuendrixInstanceConfig config;
    config.settings.delaySeconds.store(kDelaySeconds);
    auto sink = std::make_shared<TextFileSink>(wavPath + ".log");
    config.logger.addSink(sink);
    config.logger.enable();

    Networking::ManualSteadyClock clock(1'000'000'000);
    QuendrixPlayer::Options playerOptions;
    playerOptions.clock = &clock;
    auto player = platform::alignedShared<QuendrixPlayer>(&config, std::move(playerOptions));
    auto counting = std::make_shared<CountingPlayer>(player);
    QuendrixReceiver::Options options;
    options.clock = &clock;
    options.runArrivalTimer = false;
    options.rdsGenerator = std::make_unique<RdsGenerator>(&config);
    auto receiver = std::make_unique<QuendrixReceiver>(counting, &config, std::move(options));
    receiver->start();

    // Playout must keep within 1 s of the packets, as at a real receiver.
    std::uint64_t pieces = 0;
    std::int64_t arrival = clock.nanoseconds();
    for (const Datagram& d : stream) {
        const bool ready = waitFor(
            [&] {
                return timestamp::difference(d.timestamp, receiver->playbackTimestamp()) <=
                       static_cast<std::int32_t>(kCompositeRate);
            },
            30.0);
        if (!ready) throw std::runtime_error("playout stopped at " + std::to_string(receiver->playbackTimestamp()));
        clock.set(arrival);
        receiver->processPacket(d.bytes.data(), static_cast<std::uint32_t>(d.bytes.size()), arrival, 8854);
        arrival += static_cast<std::int64_t>(d.duration * 1'000'000'000u / kCompositeRate);
        pieces += (d.duration + QuendrixReceiver::kPieceSamples - 1) / QuendrixReceiver::kPieceSamples;
    }
    // Every chunk played: playback at the stream's end, at least one output
    // step per piece, and no further step for a while.
    const Timestamp end = timestamp::low32(stream.back().timestamp + stream.back().duration);
    const bool played = waitFor([&] { return receiver->playbackTimestamp() == end && counting->steps() >= pieces; }, 60.0);
    std::uint64_t steps = counting->steps();
    for (int quiet = 0; played && quiet < 100;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::uint64_t now = counting->steps();
        quiet = now == steps ? quiet + 1 : 0;
        steps = now;
    }

    // The ring's slots in timestamp order (the stream fits the ring, so no
    // slot was written twice).
    const MpxOutputRing& ring = player->outputRing();
    const std::uint32_t length = MpxOutputRing::lengthFor(kDelaySeconds, static_cast<std::int32_t>(kCompositeRate));
    std::vector<std::pair<std::int64_t, float>> slots;
    for (std::uint32_t i = 0; i < length; ++i) {
        const MpxOutputSlot& slot = ring.slot(i);
        if (!slot.empty()) slots.emplace_back(slot.timestamp(), slot.composite());
    }
    receiver->stop();
    receiver.reset();
    if (!played) throw std::runtime_error("playout did not take every chunk");
    if (slots.empty()) throw std::runtime_error("the player wrote no composite");
    std::sort(slots.begin(), slots.end());
    const std::int64_t first = slots.front().first;
    std::vector<float> samples(static_cast<std::size_t>(slots.back().first - first + 1), 0.0f);
    for (const auto& [ts, value] : slots) samples[static_cast<std::size_t>(ts - first)] = value;
    const std::size_t empty = samples.size() - slots.size();
    writeWav(wavPath, samples, static_cast<Timestamp>(first));
    std::printf("%zu samples from timestamp %lld, %zu empty slots\n", samples.size(), static_cast<long long>(first),
                empty);
    config.logger.shutdown();
    platform::RealFft::release();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: render_composite <stream.hex> <out.wav>\n");
        return 2;
    }
    try {
        return render(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render_composite: %s\n", e.what());
        return 1;
    }
}
