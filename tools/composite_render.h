#pragma once
// Plays a stream of datagrams through the real receiver, block decoder, RDS
// generator and player, as a receiver at a transmitter site would, but paced by
// the playout instead of a clock: each datagram is handed over once playback
// is within 1 s of it, its arrival time on a manual steady clock advancing by
// the packet durations. Used by the composite renderer and its benchmark.
//
// Header-only, for the tools and benchmarks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "receiver/quendrix_receiver.h"
#include "platform/clock.h"
#include "net/vks_packet.h"
#include "platform/aligned.h"
#include "player/quendrix_player.h"
#include "player/rds_generator.h"
#include "runtime/instance_config.h"

namespace compositerender {

inline constexpr std::uint32_t kCompositeRate = 192'000;

struct Datagram {
    std::vector<std::uint8_t> bytes;
    Timestamp timestamp = 0;
    std::uint64_t duration = 0;
};

// One datagram a line in hex; every line must be a normal stream packet.
inline std::vector<Datagram> readStream(std::istream& in) {
    std::vector<Datagram> stream;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (line.size() % 2 != 0) throw std::runtime_error(where + "odd number of hex digits");
        Datagram d;
        for (std::size_t i = 0; i < line.size(); i += 2) {
            int value = 0;
            for (char c : {line[i], line[i + 1]}) {
                int digit;
                if (c >= '0' && c <= '9') digit = c - '0';
                else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
                else throw std::runtime_error(where + "not a hex digit");
                value = value * 16 + digit;
            }
            d.bytes.push_back(static_cast<std::uint8_t>(value));
        }
        VKS::Header header;
        if (VKS::parseHeader(d.bytes.data(), static_cast<std::uint32_t>(d.bytes.size()), header) !=
                VKS::ParseResult::kOk ||
            header.recovery) {
            throw std::runtime_error(where + "not a normal stream packet");
        }
        d.timestamp = header.timestamp;
        d.duration = header.duration;
        stream.push_back(std::move(d));
    }
    return stream;
}

// The player as the receiver sees it, counting the output steps, so that the
// caller knows when the playout thread has finished with the last chunk.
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

// A receiver and a player of their own on `config` (whose delay setting the
// caller chooses); the real transforms must be prepared.
class Renderer {
public:
    explicit Renderer(QuendrixInstanceConfig* config) : clock_(1'000'000'000) {
        player_ = platform::alignedShared<QuendrixPlayer>(config, QuendrixPlayer::Options{}, clock_);
        counting_ = std::make_shared<CountingPlayer>(player_);
        QuendrixReceiver::Options options;
        options.runArrivalTimer = false;
        options.rdsGenerator = std::make_unique<RdsGenerator>(config);
        receiver_ = std::make_unique<QuendrixReceiver>(counting_, config, std::move(options), clock_);
        receiver_->start();
    }
    ~Renderer() { stop(); }
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Plays the stream; returns once playout has taken every chunk (playback
    // at the stream's end, at least one output step per piece, then no further
    // step for 100 ms). Throws when playout stops short.
    void play(const std::vector<Datagram>& stream) {
        std::uint64_t pieces = counting_->steps();
        std::int64_t arrival = clock_.nanoseconds();
        for (const Datagram& d : stream) {
            const bool ready = waitFor(
                [&] {
                    return timestamp::difference(d.timestamp, receiver_->playbackTimestamp()) <=
                           static_cast<std::int32_t>(kCompositeRate);
                },
                30.0);
            if (!ready) throw std::runtime_error("playout stopped at " + std::to_string(receiver_->playbackTimestamp()));
            clock_.set(arrival);
            receiver_->transport().processPacket(d.bytes.data(), static_cast<std::uint32_t>(d.bytes.size()), arrival, 8854);
            arrival += static_cast<std::int64_t>(d.duration * 1'000'000'000u / kCompositeRate);
            pieces += (d.duration + QuendrixReceiver::kPieceSamples - 1) / QuendrixReceiver::kPieceSamples;
        }
        const Timestamp end = timestamp::low32(stream.back().timestamp + stream.back().duration);
        if (!waitFor([&] { return receiver_->playbackTimestamp() == end && counting_->steps() >= pieces; }, 60.0)) {
            throw std::runtime_error("playout did not take every chunk");
        }
        std::uint64_t steps = counting_->steps();
        for (int quiet = 0; quiet < 100;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::uint64_t now = counting_->steps();
            quiet = now == steps ? quiet + 1 : 0;
            steps = now;
        }
    }

    // The written slots of the ring's usable length, in timestamp order.
    std::vector<std::pair<std::int64_t, float>> writtenSlots(float delaySeconds) const {
        const MpxOutputRing& ring = player_->outputRing();
        const std::uint32_t length = MpxOutputRing::lengthFor(delaySeconds, static_cast<std::int32_t>(kCompositeRate));
        std::vector<std::pair<std::int64_t, float>> slots;
        for (std::uint32_t i = 0; i < length; ++i) {
            const MpxOutputSlot& slot = ring.slot(i);
            if (!slot.empty()) slots.emplace_back(slot.timestamp(), slot.composite());
        }
        std::sort(slots.begin(), slots.end());
        return slots;
    }

    QuendrixPlayer& player() { return *player_; }

    void stop() {
        if (receiver_) receiver_->stop();
        receiver_.reset();
    }

private:
    platform::ManualSteadyClock clock_;
    std::shared_ptr<QuendrixPlayer> player_;
    std::shared_ptr<CountingPlayer> counting_;
    std::unique_ptr<QuendrixReceiver> receiver_;
};

}  // namespace compositerender
