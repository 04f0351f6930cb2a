#pragma once
// The one object between the decoded sample planes and the sound card: the two
// composite modulators (normal and Quendrix+ streams), the composite output
// ring that decouples the playout thread from the sound card, and the small
// state that says which kind of stream is playing and how fast it runs.
//
// The receiver's playout thread feeds the modulator that `plusMode` selects,
// keeps the mode and the hold after a mode change, and stores the stream
// speed; its packet-process thread stores each reset packet's pilot level and
// 57 kHz quadrature choice into both modulators. The sound-card callback reads
// the output ring, `plusMode` and the stream speed, so those are atomics.
//
// Built once when the decoder controller starts, at a 64-byte boundary, and
// held by shared pointers (controller, receiver, composite outputs); the last
// holder destroys it. Construction and destruction log nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "player/playout_interfaces.h"
#include "output/backup_file_player.h"
#include "soundcard/monitoring_input.h"
#include "output/output_fill.h"
#include "output/test_signal_generator.h"
#include "runtime/callback_events.h"
#include "soundcard/audio_callback_provider.h"
#include "platform/clock.h"
#include "output/mpx_output_ring.h"
#include "player/mpx_modulator.h"

class QuendrixInstanceConfig;

class QuendrixPlayer final : public PlayoutPlayer {
public:
    static constexpr std::uint32_t kBlock = 4096;

    // The output step's fade-in after a reset spans at most this many samples
    // (a Quendrix+ frame); a normal stream's spans 1024.
    static constexpr std::uint32_t kFadeLimit = 8192;

    struct Options {
        // The listening sound card's stream (2 channels, not started) and the
        // monitoring path it plays; either may be absent.
        std::unique_ptr<AudioCallbackProvider> monitoringStream;
        std::unique_ptr<MonitoringInput> monitoringPlayer;
        BackupFilePlayer::Options backup;
    };

    explicit QuendrixPlayer(QuendrixInstanceConfig* config) : QuendrixPlayer(config, Options{}) {}
    // `clock` times the pilot trackers' holds.
    QuendrixPlayer(QuendrixInstanceConfig* config, Options options,
                   const platform::SteadyClock& clock = platform::systemSteadyClock());
    // Stops a started monitoring stream before anything it plays from goes.
    ~QuendrixPlayer() override;
    QuendrixPlayer(const QuendrixPlayer&) = delete;
    QuendrixPlayer& operator=(const QuendrixPlayer&) = delete;

    // --- what the receiver drives ---
    MPXModulator& modulator(bool plus) override { return plus ? plusModulator_ : normalModulator_; }
    std::uint8_t plusFlag() const override { return plusMode_.load(std::memory_order_relaxed) ? 1 : 0; }
    void setPlusFlag(std::uint8_t flag) override { plusMode_.store(flag != 0, std::memory_order_relaxed); }
    // Chunks still to play with the modulators held after a stream-kind change.
    std::int32_t switchCounter() const override { return modeChangeHold_; }
    void setSwitchCounter(std::int32_t count) override { modeChangeHold_ = count; }
    void setMeasuredSpeed(double speed) override { streamSpeed_.store(speed, std::memory_order_relaxed); }
    void outputStep() override;
    MpxOutputRing& outputRing() override { return outputRing_; }
    Timestamp fillOutput(float* block, std::uint32_t count) override;
    std::uint32_t outputRingFill() const override { return outputRing_.fill(); }
    void setReadNotification(ReadNotification notification) override;

    // --- read-outs ---
    bool plusMode() const { return plusMode_.load(std::memory_order_relaxed); }
    // Stream seconds per local second; -1.0 until the receiver has an estimate.
    double streamSpeed() const override { return streamSpeed_.load(std::memory_order_relaxed); }
    MPXModulator& activeModulator() { return modulator(plusMode()); }
    TestSignalGenerator& testTone(bool plus) { return plus ? testTonePlus_ : testTone_; }

private:
    void fadeIn(const MPXModulator& modulator, std::uint32_t n);
    void silenceNonFinite(std::uint32_t n);
    void followMonitoringSettings(std::uint32_t n, bool reset);

    QuendrixInstanceConfig* config_;
    // Hands on what the output path reports from the sound card's callback;
    // built first and ended last, so it drains whatever the others posted.
    CallbackEventDrain eventDrain_;
    MPXModulator normalModulator_;
    MPXModulator plusModulator_;
    MpxOutputRing outputRing_;
    const std::int32_t compositeRate_;
    alignas(64) float phaseBlock_[kBlock];
    alignas(64) float compositeBlock_[kBlock];
    alignas(64) float fadePilot_[kFadeLimit];
    std::unique_ptr<AudioCallbackProvider> monitoringStream_;
    std::unique_ptr<MonitoringInput> monitoringPlayer_;
    BackupFilePlayer backupPlayer_;
    // The fill pulls from the one that matches the stream kind while the test tone is on.
    TestSignalGenerator testTone_;
    TestSignalGenerator testTonePlus_;
    OutputFill outputFill_;
    bool nonFiniteRun_ = false;  // the last block held samples that are not numbers
    std::atomic<double> streamSpeed_{-1.0};
    std::atomic<bool> plusMode_{true};
    std::int32_t modeChangeHold_ = 0;
};
