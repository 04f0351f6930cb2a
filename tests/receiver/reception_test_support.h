#pragma once
// Helpers shared by the reception tests: the stream helpers of the transport's
// tests, and a player that records what the playout thread asks of it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/instance_config.h"
#include "player/playout_interfaces.h"
#include "net/stream_test_support.h"
#include "output/mpx_output_ring.h"

namespace rxtest {

// --- a player that records ---------------------------------------------------

struct ModulatorCall {
    Timestamp timestamp = 0;
    std::uint32_t count = 0;
    double pilotPhase = 0.0;
    Timestamp endTimestamp = 0;
    float limitLevel = 0.0f;
    bool holdAfterModeChange = false;
    bool pilotOn = false;
    std::vector<float> planes;  // the five planes, count samples each
};

class RecordingModulator final : public PlayoutModulator {
public:
    void setPilotLevel(float level) override {
        std::lock_guard lock(mutex);
        pilotLevel = level;
    }
    void setQuadrature57(bool on) override {
        std::lock_guard lock(mutex);
        quadrature = on;
    }
    void setHoldAfterModeChange(bool hold) override {
        std::lock_guard lock(mutex);
        holdAfterModeChange = hold;
    }
    void setPilotOn(bool on) override {
        std::lock_guard lock(mutex);
        pilotOn = on;
    }
    void input(Timestamp timestamp, ConstPlaneSet planes, std::uint32_t count, double pilotPhase, Timestamp end,
               float limitLevel) override {
        ModulatorCall call{timestamp, count, pilotPhase, end, limitLevel, false, false, {}};
        for (int p = 0; p < kDecodedPlaneCount; ++p) call.planes.insert(call.planes.end(), planes.plane(p), planes.plane(p) + count);
        std::lock_guard lock(mutex);
        call.holdAfterModeChange = holdAfterModeChange;
        call.pilotOn = pilotOn;
        inputs.push_back(std::move(call));
    }
    void feedRds(const float* samples, std::uint32_t count, Timestamp position, float) override {
        std::lock_guard lock(mutex);
        rdsBlocks.push_back({position, std::vector<float>(samples, samples + count)});
    }

    std::mutex mutex;
    float pilotLevel = 0.0f;
    bool quadrature = false;
    bool holdAfterModeChange = false;
    bool pilotOn = false;
    std::vector<ModulatorCall> inputs;
    std::vector<std::pair<Timestamp, std::vector<float>>> rdsBlocks;
};

class RecordingPlayer final : public PlayoutPlayer {
public:
    explicit RecordingPlayer(QuendrixInstanceConfig* config) : ring(config) {}

    PlayoutModulator& modulator(bool plus) override { return plus ? plusModulator : normalModulator; }
    std::uint8_t plusFlag() const override { return plus_; }
    void setPlusFlag(std::uint8_t flag) override { plus_ = flag; }
    std::int32_t switchCounter() const override { return switchCounter_; }
    void setSwitchCounter(std::int32_t count) override { switchCounter_ = count; }
    void setMeasuredSpeed(double speed) override { measuredSpeed.store(speed); }
    double streamSpeed() const override { return measuredSpeed.load(); }
    void outputStep() override { ++outputSteps; }
    MpxOutputRing& outputRing() override { return ring; }
    Timestamp fillOutput(float* block, std::uint32_t count) override {
        std::fill(block, block + count, 0.0f);
        return kNoTimestamp;
    }
    std::uint32_t outputRingFill() const override { return ring.fill(); }
    void setReadNotification(ReadNotification n) override {
        std::lock_guard lock(notifyMutex_);
        notification_ = std::move(n);
    }
    // What the sound-card side would report after reading the ring.
    void reportRead(Timestamp start, std::uint32_t count, bool complete) {
        std::lock_guard lock(notifyMutex_);
        if (notification_) notification_(start, count, complete);
    }
    bool notificationSet() {
        std::lock_guard lock(notifyMutex_);
        return static_cast<bool>(notification_);
    }

    std::vector<ModulatorCall> inputs(bool plus) {
        RecordingModulator& m = plus ? plusModulator : normalModulator;
        std::lock_guard lock(m.mutex);
        return m.inputs;
    }
    std::size_t inputCount() {
        std::size_t n = 0;
        for (RecordingModulator* m : {&normalModulator, &plusModulator}) {
            std::lock_guard lock(m->mutex);
            n += m->inputs.size();
        }
        return n;
    }

    RecordingModulator normalModulator;
    RecordingModulator plusModulator;
    MpxOutputRing ring;
    std::atomic<int> outputSteps{0};
    std::atomic<double> measuredSpeed{-1.0};

private:
    std::uint8_t plus_ = 1;  // the player starts with Quendrix+
    std::int32_t switchCounter_ = 0;
    std::mutex notifyMutex_;
    ReadNotification notification_;
};

}  // namespace rxtest
