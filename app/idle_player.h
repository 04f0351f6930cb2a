#pragma once
// A player that regenerates nothing: it takes every decoded chunk and RDS block
// the playout thread hands it and drops them, its composite output ring stays
// empty and a sound card that asks it for output gets silence. It lets the receiver run its whole chain (reception, recovery,
// decoding, playout) in a program that has no composite regeneration.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/player_interface.h"
#include "output/mpx_output_ring.h"

class QuendrixInstanceConfig;

class IdlePlayer final : public PlayoutPlayer {
public:
    explicit IdlePlayer(QuendrixInstanceConfig* config) : ring_(config) {}

    PlayoutModulator& modulator(bool plus) override { return plus ? plus_ : normal_; }
    std::uint8_t plusFlag() const override { return plusFlag_.load(); }
    void setPlusFlag(std::uint8_t flag) override { plusFlag_.store(flag); }
    std::int32_t switchCounter() const override { return switchCounter_.load(); }
    void setSwitchCounter(std::int32_t count) override { switchCounter_.store(count); }
    void setMeasuredSpeed(double speed) override { measuredSpeed_.store(speed); }
    double streamSpeed() const override { return measuredSpeed_.load(); }
    void outputStep() override {}
    MpxOutputRing& outputRing() override { return ring_; }
    // Silence: nothing ever reaches the ring.
    Timestamp fillOutput(float* block, std::uint32_t count) override;
    std::uint32_t outputRingFill() const override { return ring_.fill(); }
    // Nothing reads the ring, so the notification is never called.
    void setReadNotification(ReadNotification notification) override;

    double measuredSpeed() const { return measuredSpeed_.load(); }
    // Samples the modulators were given (read-out for tests and diagnostics).
    std::uint64_t samplesTaken() const { return normal_.samples() + plus_.samples(); }

private:
    class IdleModulator final : public PlayoutModulator {
    public:
        void setPilotLevel(float) override {}
        void setQuadrature57(bool) override {}
        void setHoldAfterModeChange(bool) override {}
        void setPilotOn(bool) override {}
        void input(Timestamp, ConstPlaneSet, std::uint32_t count, double, Timestamp, float) override {
            samples_.fetch_add(count, std::memory_order_relaxed);
        }
        void feedRds(const float*, std::uint32_t, Timestamp, float) override {}
        std::uint64_t samples() const { return samples_.load(std::memory_order_relaxed); }

    private:
        std::atomic<std::uint64_t> samples_{0};
    };

    MpxOutputRing ring_;
    IdleModulator normal_;
    IdleModulator plus_;
    std::atomic<std::uint8_t> plusFlag_{1};
    std::atomic<std::int32_t> switchCounter_{0};
    std::atomic<double> measuredSpeed_{-1.0};
    std::mutex notificationMutex_;
    ReadNotification notification_;
};
