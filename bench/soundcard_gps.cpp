// Speed of the GPS-synchronised output's callback: blocks of 1024 frames at
// 192 kHz on a duplex card, the loopback reference played and measured
// (looped back with a delay of one period), a 1 PPS on input 0, NMEA after
// every pulse and a stream marked every GPS second, so the output runs locked
// in its GPS-aligned step. The player hands out a constant composite, so the
// figure is the sound-card side's own share. Reported as a multiple of real
// time ("realtime" counter: seconds of audio per second of work).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "net/gps_mark_ring.h"
#include "net/player_interface.h"
#include "output/mpx_output_ring.h"
#include "platform/real_fft.h"
#include "runtime/instance_config.h"
#include "soundcard/audio_callback_provider.h"
#include "soundcard/gps_synced_output.h"

namespace {

constexpr std::uint32_t kFrames = 1024;
constexpr std::uint32_t kRate = 192'000;
constexpr std::uint32_t kLoopDelay = 4096;

std::int64_t clockNs = 1'000'000'000;
std::int64_t readClock() { return clockNs; }

class StampedPlayer final : public PlayoutPlayer {
public:
    explicit StampedPlayer(QuendrixInstanceConfig* config) : ring_(config) { markNext(); }
    PlayoutModulator& modulator(bool) override { std::abort(); }
    std::uint8_t plusFlag() const override { return 1; }
    void setPlusFlag(std::uint8_t) override {}
    std::int32_t switchCounter() const override { return 0; }
    void setSwitchCounter(std::int32_t) override {}
    void setMeasuredSpeed(double) override {}
    double streamSpeed() const override { return 1.0; }
    void outputStep() override {}
    MpxOutputRing& outputRing() override { return ring_; }
    void setReadNotification(ReadNotification) override {}
    Timestamp fillOutput(float* block, std::uint32_t count) override {
        for (std::uint32_t i = 0; i < count; ++i) block[i] = 0.3f;
        const Timestamp first = delivered_;
        delivered_ += count;
        markNext();
        return first;
    }
    std::uint32_t outputRingFill() const override { return 96'000; }

private:
    void markNext() { ring_.slot(ring_.readPos()).store(0.0f, 0.0f, static_cast<std::int64_t>(delivered_ & 0xffffffffULL)); }
    MpxOutputRing ring_;
    std::uint64_t delivered_ = 0;
};

class DuplexStream final : public AudioCallbackProvider {
public:
    DuplexStream() : AudioCallbackProvider(2, kRate) {}
    void call(const float* input, float* output, std::uint32_t frames) { invokeCallback(input, output, frames); }
};

// The site around the output: pulses 50,000 frames into every second, NMEA
// 0.1 s after each, marks a second ahead, the reference looped back.
class Site {
public:
    Site() {
        platform::RealFft::prepare();
        config_ = std::make_unique<QuendrixInstanceConfig>();
        config_->settings.loopbackInputChannel.store(1);
        config_->settings.loopbackOutputChannel.store(1);
        player_ = std::make_shared<StampedPlayer>(config_.get());
        GpsSyncedSoundcardOutput::Options options;
        options.clock = readClock;
        options.runNmeaReader = false;
        output_ = platform::alignedNew<GpsSyncedSoundcardOutput>(&stream_, player_, &marks_, config_.get(), options);
        output_->start();
        output_->nmeaParserForTest().resetTiming();
        output_->nmeaParserForTest().resetRecogniser();
        pulse_.assign(kRate, 0.0f);
        for (std::uint32_t n = 50'000; n < 50'000 + 3840; ++n) pulse_[n] = 0.5f;
        loop_.assign(kLoopDelay, 0.0f);
        in_.resize(2 * kFrames);
        out_.resize(2 * kFrames);
    }
    ~Site() {
        output_.reset();
        platform::RealFft::release();
    }

    void block() {
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            in_[2 * i] = pulse_[(frame_ + i) % kRate];
            in_[2 * i + 1] = loop_[(frame_ + i) % kLoopDelay];
        }
        clockNs = static_cast<std::int64_t>(frame_ * 1'000'000'000ULL / kRate) + 1'000'000'000;
        const std::uint64_t second = frame_ / kRate;
        while (nextMark_ <= second + 2) {
            const std::uint64_t at = nextMark_ * kRate + 50'000 + kRate + 300;
            marks_.write(static_cast<std::uint32_t>((43'200 + nextMark_) % 86'400), at - 40, 40.0);
            ++nextMark_;
        }
        if (frame_ % kRate >= 50'000 + kRate / 10 && nmeaSent_ <= second) {
            const auto s = static_cast<std::uint32_t>((43'200 + second) % 86'400);
            char text[64];
            std::snprintf(text, sizeof text, "$GPGGA,%02u%02u%02u.00,\r\n$GPGSA\r\n", s / 3600, s / 60 % 60, s % 60);
            output_->nmeaParserForTest().feed(text, std::strlen(text), clockNs);
            nmeaSent_ = second + 1;
        }
        stream_.call(in_.data(), out_.data(), kFrames);
        for (std::uint32_t i = 0; i < kFrames; ++i) loop_[(frame_ + i) % kLoopDelay] = out_[2 * i + 1];
        frame_ += kFrames;
    }
    bool locked() const { return output_->gpsStatus().lockState == kLocked; }
    bool loopbackLocked() const { return output_->gpsStatus().loopbackLocked; }

private:
    std::unique_ptr<QuendrixInstanceConfig> config_;
    DuplexStream stream_;
    GpsMarkRing marks_;
    std::shared_ptr<StampedPlayer> player_;
    platform::AlignedPtr<GpsSyncedSoundcardOutput> output_;
    std::vector<float> pulse_;
    std::vector<float> loop_;
    std::vector<float> in_;
    std::vector<float> out_;
    std::uint64_t frame_ = 0;
    std::uint64_t nextMark_ = 0;
    std::uint64_t nmeaSent_ = 0;
};

void BM_GpsCallbackLockedWithLoopback(benchmark::State& state) {
    Site site;
    // Locked in about half a minute of audio; the loopback takes a little longer.
    for (int i = 0; i < 90 * 188 && !(site.locked() && site.loopbackLocked()); ++i) site.block();
    if (!site.locked() || !site.loopbackLocked()) {
        state.SkipWithError("the simulated site did not lock");
        return;
    }
    for (auto _ : state) site.block();
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate,
                                                    benchmark::Counter::kIsRate);
    state.counters["locked"] = site.locked() ? 1.0 : 0.0;
}
BENCHMARK(BM_GpsCallbackLockedWithLoopback)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
