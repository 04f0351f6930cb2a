/*
 * Turns each chunk's RDS bits into impulse pairs in a ring addressed by timestamp. The chunk's
 * phase and flags decide where its bit grid ends; the stretch from the previous grid end to this
 * one is cleared, filled and added to the waiting count. Chunks must come in stream order: a gap
 * drops what is waiting and starts afresh at the new timestamp.
 */
#include "player/rds_generator.h"

#include <algorithm>
#include <cmath>

#include "runtime/instance_config.h"
#include "runtime/saturating.h"

namespace {

constexpr std::uint32_t kRingMask = RdsOutputRing::kSize - 1;

// Nearest integer, halves away from zero.
std::int64_t nearest(float x) { return static_cast<std::int64_t>(std::round(x)); }

// The slot is the timestamp modulo 8192, so a negative offset also lands in the ring: position 5
// with offset -10 gives 8187.
std::uint32_t ringIndex(Timestamp position, std::int64_t offset) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(position) + offset) & kRingMask;
}

}  // namespace

// Inversion goes with the shifts of half a bit, in either direction; shifts of zero or one whole
// bit leave the bits as they are.
RdsGenerator::Grid RdsGenerator::gridFor(bool lateWindow, bool secondHalf, float phase) {
    const bool early = phase < 0.5f;
    if (!lateWindow) {
        if (early) return secondHalf ? Grid{true, 0.5f} : Grid{false, 0.0f};
        return secondHalf ? Grid{false, 0.0f} : Grid{true, -0.5f};
    }
    if (!early) return secondHalf ? Grid{true, 0.5f} : Grid{false, 0.0f};
    return secondHalf ? Grid{false, 1.0f} : Grid{true, 0.5f};
}

void RdsGenerator::resynchronise(Timestamp position) {
    resynced_ = true;
    ring_.readIndex = static_cast<std::uint32_t>(position) & kRingMask;
    ring_.count = 0;
    intervalMisses_ = 0;
    ring_.outputTimestamp = position;
    writePosition_ = position;
}

void RdsGenerator::generate(const RdsSideData* rds, float rdsGain, Timestamp ts, std::uint32_t count) {
    QuendrixLogger::Logger& log = config_->logger;
    if (ts != expectedTimestamp_) {
        log.log(QuendrixLogger::kDebug, "Resetting RDS generator, received {}, expected {}", ts, expectedTimestamp_);
        resynchronise(ts);
    }
    expectedTimestamp_ = timestamp::low32(ts + count);

    const std::uint32_t bits = rds != nullptr ? std::min(rds->count, RdsSideData::kMaxBits) : 0;
    const float phase = rds != nullptr ? rds->phase : 0.0f;
    const Grid grid = gridFor(rds != nullptr && rds->lateWindow, rds != nullptr && rds->secondHalf, phase);

    // The grid of this chunk ends o samples before the chunk's end.
    const float fraction = phase - std::trunc(phase);
    // With phase 0.25 and an offset of 0.5 bit, 0.75 / 0.006184896 rounds to 121 samples before
    // the chunk's end.
    const std::int64_t gridOffset = nearest((fraction + grid.offsetBits) / kBitsPerSample);
    const Timestamp end = timestamp::low32(ts + count - static_cast<std::uint64_t>(gridOffset));

    const std::int32_t span = timestamp::difference(end, writePosition_);
    if (span < 1 || span > kMaxSpan) {
        // A chunk longer than the ring, or a grid end that does not move
        // forwards: nothing sensible to spread the bits over.
        log.log(QuendrixLogger::kDebug, "RDS generator span of {} samples out of range, resynchronising at {}", span, end);
        // The expected timestamp has already advanced, so the next chunk in sequence carries on
        // from this grid end.
        resynchronise(end);
        return;
    }
    for (std::int32_t k = 0; k < span; ++k) ring_.samples[ringIndex(writePosition_, k)] = 0.0f;

    float halfBit = 0.0f;
    if (bits > 0) {
        // 11 bits over 1778 samples give 80.82. Right after a resynchronisation the span need not
        // match the bits, so the nominal interval is used.
        halfBit = resynced_ ? kNominalHalfBit
                            : static_cast<float>(span) / static_cast<float>(2 * bits);
    }
    // A miss does not stop the bits from being written, and only a resynchronisation clears the
    // count.
    if (halfBit <= 80.0f || halfBit >= 81.0f) {
        // Every chunk without RDS counts too, so the count stops at its top
        // rather than wrap and silence the warning.
        const std::int32_t before = intervalMisses_;
        saturatingIncrement(intervalMisses_);
        if (before >= kQuietMisses && bits > 0) log.warning("RDS decoder: interval out of range");
    }

    if (bits > 0) {
        // A gain from a damaged header counts as silence.
        const float gain = std::isfinite(rdsGain) && rdsGain > 0.0f ? rdsGain : 0.0f;
        const float period = 2.0f * halfBit;
        // Counted back from the grid end, so the last bit closes there even when the bits do not
        // fill the span.
        const std::int64_t base = static_cast<std::int64_t>(end) - nearest(static_cast<float>(bits) * period);
        const float height = halfBit * gain;
        for (std::uint32_t i = 0; i < bits; ++i) {
            const bool one = rds->bits[i] != grid.invert;
            const float s = one ? height : -height;
            const float start = static_cast<float>(i) * period;
            ring_.samples[ringIndex(0, base + nearest(start + halfBit / 2.0f))] = s;
            ring_.samples[ringIndex(0, base + nearest(start + halfBit / 2.0f + halfBit))] = -s;
        }
    }

    // Samples past the grid end wait for the next chunk, whose span starts here.
    writePosition_ = end;
    ring_.count = std::min<std::uint32_t>(ring_.count + static_cast<std::uint32_t>(span), RdsOutputRing::kSize);
    resynced_ = false;
}
