#pragma once
// A GPS-synchronised output driven by hand: a two-channel duplex stream whose
// callbacks the test makes, a player whose samples carry known timestamps, a
// mark ring the test fills, and a steady clock the test sets.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "output/mpx_output_ring.h"
#include "runtime/gps_mark_ring.h"
#include "platform/real_fft.h"
#include "soundcard/audio_callback_provider.h"
#include "soundcard/gps_synced_soundcard_output.h"
#include "common/logged_instance.h"
#include "soundcard/support/stand_in_source.h"

namespace gpstest {

// The steady clock of the output and its NMEA reader.
inline platform::ManualSteadyClock& steadyClock() {
    static platform::ManualSteadyClock now{1'000'000'000};
    return now;
}

class DuplexStream final : public AudioCallbackProvider {
public:
    DuplexStream() : AudioCallbackProvider(2, 192'000) {}
    void call(const float* input, float* output, std::uint32_t frames) { invokeCallback(input, output, frames); }
};

// Sample n of the stream (timestamp base + n) is value(n); the slot at the
// output ring's read position always names the next sample to come. The ring
// holds a fill of slots ahead of its read position (a 19 kHz pilot's phases),
// so that the output can move the read position either way; the samples
// follow such a move.
class StampedPlayer final : public sctest::StandInSource {
public:
    using Value = float (*)(std::uint64_t);

    StampedPlayer(QuendrixInstanceConfig* config, Timestamp base, Value value)
        : StandInSource(config), base_(base), value_(value) {
        std::vector<float> composite(MpxOutputRing::kMaxBlock, 0.0f);
        std::vector<float> phase(MpxOutputRing::kMaxBlock);
        for (std::uint32_t first = 0; first < 98'304; first += MpxOutputRing::kMaxBlock) {
            for (std::uint32_t i = 0; i < MpxOutputRing::kMaxBlock; ++i) {
                const double cycles = static_cast<double>(first + i) * 19.0 / 192.0;
                phase[i] = static_cast<float>(cycles - std::floor(cycles));
            }
            ring_.write(base_ + first, composite.data(), phase.data(), MpxOutputRing::kMaxBlock);
        }
        markNext();
    }

    double streamSpeed() const override { return 1.0; }
    Timestamp fillOutput(float* block, std::uint32_t count) override {
        const std::uint32_t len = ring_.length();
        std::int64_t moved = (std::int64_t{ring_.readPos() % len} - markedAt_ + len) % len;
        if (moved > len / 2) moved -= len;
        delivered_ += static_cast<std::uint64_t>(moved);
        for (std::uint32_t i = 0; i < count; ++i) block[i] = value_(delivered_ + i);
        const Timestamp first = base_ + delivered_;
        delivered_ += count;
        markNext();
        return first;
    }
    std::uint32_t outputRingFill() const override { return 96'000; }

    // Samples handed out so far.
    std::uint64_t delivered() const { return delivered_; }
    Timestamp base() const { return base_; }

private:
    void markNext() {
        markedAt_ = ring_.readPos() % ring_.length();
        const double cycles = static_cast<double>(delivered_) * 19.0 / 192.0;
        ring_.slot(markedAt_).store(0.0f, static_cast<float>(cycles - std::floor(cycles)),
                                    static_cast<std::int64_t>((base_ + delivered_) & 0xffffffffULL));
    }

    std::int64_t markedAt_ = 0;
    Timestamp base_;
    Value value_;
    std::uint64_t delivered_ = 0;
};

inline float constantHalf(std::uint64_t) { return 0.5f; }

struct GpsRig {
    explicit GpsRig(Timestamp base = 1000, StampedPlayer::Value value = constantHalf) {
        platform::RealFft::prepare();
        player = std::make_shared<StampedPlayer>(&instance.config, base, value);
        GpsSyncedSoundcardOutput::Options options;
        options.runNmeaReader = false;
        output = platform::alignedNew<GpsSyncedSoundcardOutput>(&stream, player, &marks, &instance.config,
                                                                options, steadyClock());
        output->start();
        output->nmeaParserForTest().resetTiming();
        output->nmeaParserForTest().resetRecogniser();
    }
    ~GpsRig() {
        output.reset();
        platform::RealFft::release();
    }
    RuntimeSettings& settings() { return instance.config.settings; }
    // Sentences of the NMEA receiver as they arrive at `atNs`.
    void nmea(const std::string& text, std::int64_t atNs) {
        output->nmeaParserForTest().feed(text.data(), text.size(), atNs);
    }

    qxtest::LoggedInstance instance;
    DuplexStream stream;
    GpsMarkRing marks;
    std::shared_ptr<StampedPlayer> player;
    platform::AlignedPtr<GpsSyncedSoundcardOutput> output;
};

}  // namespace gpstest
