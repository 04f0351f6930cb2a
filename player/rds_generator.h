#pragma once
// Turns each chunk's RDS bits back into the RDS waveform on the composite
// timeline: for every bit a pair of opposite impulses, one in the middle of
// each half of the bit period, of height half-bit interval × RDS gain. The
// modulator's RDS shaping later makes the biphase symbols of them.
//
// Packets carry up to 63 bits, the RDS bit-clock phase at the packet's end and
// two flags that place the bit grid; the generator spreads a chunk's bits
// evenly over the span since the previous chunk's grid end (after a
// resynchronisation, at the nominal 80.8421-sample half-bit interval). The
// waveform goes into an 8192-sample ring that the playout thread drains after
// every call. Fixed to 192 kHz and 1187.5 bit/s.
//
// Only the playout thread uses it.

#include <cstdint>

#include "player/playout_interfaces.h"
#include "runtime/timestamp.h"

class QuendrixInstanceConfig;

class RdsGenerator final : public PlayoutRdsGenerator {
public:
    static constexpr float kBitsPerSample = 0.006184896f;  // 1187.5 / 192,000
    static constexpr float kNominalHalfBit = 80.8421f;     // samples
    // A span longer than the ring cannot be held; one that is empty or runs
    // backwards has nothing to fill.
    static constexpr std::int32_t kMaxSpan = static_cast<std::int32_t>(RdsOutputRing::kSize);
    // Misses after a resynchronisation that pass without a warning.
    static constexpr std::int32_t kQuietMisses = 21;

    explicit RdsGenerator(QuendrixInstanceConfig* config) : config_(config) {}
    RdsGenerator(const RdsGenerator&) = delete;
    RdsGenerator& operator=(const RdsGenerator&) = delete;

    // One chunk: its RDS record (none: no bits), RDS gain, start and sample
    // count. Adds the newly completed samples to the ring's waiting count.
    void generate(const RdsSideData* rds, float rdsGain, Timestamp ts, std::uint32_t count) override;
    RdsOutputRing& output() override { return ring_; }

    // Read-outs, for diagnostics and tests.
    Timestamp writePosition() const { return writePosition_; }
    Timestamp expectedTimestamp() const { return expectedTimestamp_; }
    std::int32_t intervalMisses() const { return intervalMisses_; }

    // Where a chunk's bit grid sits: d inverts every bit, h moves the grid's
    // end by that many bit periods.
    struct Grid {
        bool invert;
        float offsetBits;
    };
    static Grid gridFor(bool lateWindow, bool secondHalf, float phase);

private:
    friend struct RdsGeneratorTestAccess;

    void resynchronise(Timestamp position);

    QuendrixInstanceConfig* config_;
    bool resynced_ = true;
    Timestamp writePosition_ = 0;
    Timestamp expectedTimestamp_ = 0;
    // samples: the ring; readIndex and count: the drain side's place and the
    // complete samples not yet taken; outputTimestamp: the drain position.
    RdsOutputRing ring_;
    std::int32_t intervalMisses_ = 0;
};
