#pragma once
// What the receiver drives of the composite regeneration and the output path:
// the player with its two modulators (normal and Quendrix+), its output step
// and its composite output ring, and the RDS waveform generator whose output
// the playout thread drains. The receiver sees them only through these
// interfaces; the player's own classes implement them.
//
// Threads: the pilot level and quadrature flag are stored from the
// packet-process thread after every reset packet; the output fill and the ring
// fill are called from the sound-card callback; everything else is called from
// the playout thread, except the read notification, which the player calls
// from the sound-card callback after every read of its output ring.

#include <cstdint>
#include <functional>

#include "codec/decoded_sample_ring.h"
#include "codec/rds_side_data.h"
#include "output/composite_source.h"
#include "runtime/timestamp.h"

class PlayoutModulator {
public:
    virtual ~PlayoutModulator() = default;

    // Stream parameters from a reset packet (packet-process thread): the pilot
    // level, and whether RDS rides on the 57 kHz carrier in quadrature.
    virtual void setPilotLevel(float level) = 0;
    virtual void setQuadrature57(bool on) = 0;
    // Per chunk, before its input: keep the RDS feed's skip and priming
    // warnings quiet (the chunk of a stream-kind change and the next), and
    // whether the stream carries a pilot.
    virtual void setHoldAfterModeChange(bool hold) = 0;
    virtual void setPilotOn(bool on) = 0;

    // One chunk: `count` samples of the five planes from index 0 (channel 0,
    // channel 1, quad, the two quantisation intervals), consumed on return.
    // `pilotPhase` is the transmitted pilot phase in cycles, which holds at
    // `pilotPhaseTimestamp`; `limitLevel` is the composite limiter's level.
    virtual void input(Timestamp timestamp, ConstPlaneSet planes, std::uint32_t count, double pilotPhase,
                       Timestamp pilotPhaseTimestamp, float limitLevel) = 0;
    // One block of RDS waveform (0 to 4096 samples), consumed on return.
    virtual void feedRds(const float* samples, std::uint32_t count, Timestamp position, float limitLevel) = 0;
};

class PlayoutPlayer : public CompositeSource {
public:
    // (timestamp at which a read of the output ring began, samples requested,
    // whether that many were delivered)
    using ReadNotification = std::function<void(Timestamp, std::uint32_t, bool)>;

    ~PlayoutPlayer() override = default;

    // The normal modulator, or the Quendrix+ one.
    virtual PlayoutModulator& modulator(bool plus) = 0;
    // Which modulator is active (1 at construction: Quendrix+).
    virtual std::uint8_t plusFlag() const = 0;
    virtual void setPlusFlag(std::uint8_t flag) = 0;
    // Chunks still to play with the modulators' RDS messages quiet.
    virtual std::int32_t switchCounter() const = 0;
    virtual void setSwitchCounter(std::int32_t count) = 0;
    // Stream seconds per local second, -1.0 while unknown; the sound-card
    // outputs read it from their own threads (streamSpeed).
    virtual void setMeasuredSpeed(double speed) = 0;
    // Takes up to 4096 regenerated samples from the active modulator into the output ring.
    virtual void outputStep() = 0;

    // Installed by the receiver; an empty function removes it. Once this
    // returns, the previous notification is not called any more.
    virtual void setReadNotification(ReadNotification notification) = 0;
};

// The RDS generator's output as the playout thread drains it.
struct RdsOutputRing {
    static constexpr std::uint32_t kSize = 8192;

    float samples[kSize] = {};
    std::uint32_t readIndex = 0;      // 0 to 8191
    std::uint32_t count = 0;          // samples waiting
    Timestamp outputTimestamp = 0;    // of the sample at readIndex
};

class PlayoutRdsGenerator {
public:
    virtual ~PlayoutRdsGenerator() = default;
    // Appends the RDS waveform for one chunk's span to the output ring.
    virtual void generate(const RdsSideData* rds, float rdsGain, Timestamp timestamp, std::uint32_t count) = 0;
    virtual RdsOutputRing& output() = 0;
};

// A generator that never produces RDS: every chunk then gets one empty RDS
// block and one output step.
class SilentRdsGenerator final : public PlayoutRdsGenerator {
public:
    void generate(const RdsSideData*, float, Timestamp timestamp, std::uint32_t count) override {
        output_.outputTimestamp = static_cast<std::uint32_t>(timestamp + count);
    }
    RdsOutputRing& output() override { return output_; }

private:
    RdsOutputRing output_;
};
