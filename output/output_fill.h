#pragma once
// The one place where composite leaves the player for a sound card. The
// composite outputs call it from the sound card's callback thread for every
// block they need; one call fills the block and, in this order: takes it from
// the output ring (which covers gaps with a generated pilot), tells the
// receiver how far playback has come, lets the backup file player fade in or
// out, puts the test signal in its place while the test tone is on, hands it to
// the web displays' hook, and runs the backup supervision.
//
// The supervision starts the backup after `BaTm` seconds of continuous loss, at
// once while `BaForce` is on, and, in short-drop mode, when many short dropouts
// add up to more than a set share of its measurement window; it stands the
// backup down at the first complete block that nothing else calls for and, once
// the backup plays, that holds programme (not only the pilot the ring plays
// before the programme's return after a Delay), and at once when the backup is
// switched off. The measure is published every call as the "Measured loss"
// read-out.
//
// Nothing here allocates, locks or logs: the read notification and the hook
// are read without a lock (their setters wait for a call in progress), and the
// ring and the backup player post what they report as callback events.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "runtime/timestamp.h"

class BackupFilePlayer;
class MpxOutputRing;
class QuendrixInstanceConfig;

class OutputFill {
public:
    // What a block's fill returns when the supervision did not stand down.
    static constexpr Timestamp kNoTimestamp = ~Timestamp{0};

    // (timestamp at which the read began, samples requested, whether all came from the ring)
    using ReadNotification = std::function<void(Timestamp, std::uint32_t, bool)>;

    // A test-signal generator as the fill calls it: replaces the block.
    struct TestSignalSource {
        void (*pull)(void* context, float* block, std::uint32_t count) = nullptr;
        void* context = nullptr;
    };

    // `clock` times the continuous loss.
    OutputFill(QuendrixInstanceConfig* config, MpxOutputRing& ring, BackupFilePlayer& backup,
               const platform::SteadyClock& clock = platform::systemSteadyClock());
    ~OutputFill();
    OutputFill(const OutputFill&) = delete;
    OutputFill& operator=(const OutputFill&) = delete;

    // Sound-card callback: fills all `count` samples of `block`. `plusMode`
    // picks the Quendrix+ test-signal generator. Returns the block's first
    // Timestamp when the supervision stood the backup down (a complete block
    // that nothing calls for), else kNoTimestamp.
    Timestamp fill(float* block, std::uint32_t count, bool plusMode);

    // An empty function removes it. Once this returns, the previous one is not
    // called any more.
    void setReadNotification(ReadNotification notification);
    // Bound once, before the first fill.
    void setTestSignals(TestSignalSource normal, TestSignalSource plus) {
        normalTestSignal_ = normal;
        plusTestSignal_ = plus;
    }

    // Read-outs of the supervision, for diagnostics and tests.
    bool lossTimerRunning() const { return lossTimerRunning_; }
    // The last short-drop decision: -1 off, 0 hold, +1 on.
    int shortDropDecision() const { return decision_; }
    float dropoutCount() const { return dropoutCount_; }

private:
    void measure(std::uint32_t count, bool complete);
    // The pilot phase, in cycles, of the first of the `count` samples the
    // ring has just delivered.
    double blockPilotPhase(std::uint32_t count) const;
    void notify(Timestamp start, std::uint32_t count, bool complete);

    QuendrixInstanceConfig* config_;
    MpxOutputRing& ring_;
    BackupFilePlayer& backup_;
    const platform::SteadyClock& clock_;
    const float compositeRate_;
    TestSignalSource normalTestSignal_;
    TestSignalSource plusTestSignal_;

    std::mutex notificationSetter_;
    std::unique_ptr<ReadNotification> notificationOwner_;
    std::atomic<const ReadNotification*> notification_{nullptr};
    std::atomic<int> notificationCalls_{0};

    bool lossTimerRunning_ = false;
    std::int64_t lossTimerStart_ = 0;
    int decision_ = -1;
    float dropoutCount_ = 0.0f;
};
