// Speed of the GPS-synchronised output's callback: blocks of 1024 frames at
// 192 kHz on a duplex card, the loopback reference played and measured
// (looped back with a delay of one period), a 1 PPS on input 0, NMEA after
// every pulse and a stream marked every GPS second, so the output runs locked
// in its GPS-aligned step. The player hands out a constant composite, so the
// figure is the sound-card side's own share. Reported as a multiple of real
// time ("realtime" counter: seconds of audio per second of work).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "soundcard/support/gps_rig.h"

namespace {

constexpr std::uint32_t kFrames = 1024;
constexpr std::uint32_t kRate = 192'000;
constexpr std::uint32_t kLoopDelay = 4096;

float constantLevel(std::uint64_t) { return 0.3f; }

// The site around the output: pulses 50,000 frames into every second, NMEA
// 0.1 s after each, marks a second ahead, the reference looped back.
class Site {
public:
    Site() : rig_(0, constantLevel) {
        rig_.settings().loopbackInputChannel.store(1);
        rig_.settings().loopbackOutputChannel.store(1);
        pulse_.assign(kRate, 0.0f);
        for (std::uint32_t n = 50'000; n < 50'000 + 3840; ++n) pulse_[n] = 0.5f;
        loop_.assign(kLoopDelay, 0.0f);
        in_.resize(2 * kFrames);
        out_.resize(2 * kFrames);
    }

    void block() {
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            in_[2 * i] = pulse_[(frame_ + i) % kRate];
            in_[2 * i + 1] = loop_[(frame_ + i) % kLoopDelay];
        }
        const auto now = static_cast<std::int64_t>(frame_ * 1'000'000'000ULL / kRate) + 1'000'000'000;
        gpstest::steadyClock().set(now);
        const std::uint64_t second = frame_ / kRate;
        while (nextMark_ <= second + 2) {
            const std::uint64_t at = nextMark_ * kRate + 50'000 + kRate + 300;
            rig_.marks.write(static_cast<std::uint32_t>((43'200 + nextMark_) % 86'400), at - 40, 40.0);
            ++nextMark_;
        }
        if (frame_ % kRate >= 50'000 + kRate / 10 && nmeaSent_ <= second) {
            const auto s = static_cast<std::uint32_t>((43'200 + second) % 86'400);
            char text[64];
            std::snprintf(text, sizeof text, "$GPGGA,%02u%02u%02u.00,\r\n$GPGSA\r\n", s / 3600, s / 60 % 60, s % 60);
            rig_.nmea(text, now);
            nmeaSent_ = second + 1;
        }
        rig_.stream.call(in_.data(), out_.data(), kFrames);
        for (std::uint32_t i = 0; i < kFrames; ++i) loop_[(frame_ + i) % kLoopDelay] = out_[2 * i + 1];
        frame_ += kFrames;
    }
    bool locked() const { return rig_.output->gpsStatus().lockState == kLocked; }
    bool loopbackLocked() const { return rig_.output->gpsStatus().loopbackLocked; }

private:
    gpstest::GpsRig rig_;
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
