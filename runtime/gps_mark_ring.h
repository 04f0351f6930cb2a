#pragma once
// The GPS time marks the incoming stream carries: a packet may tie a GPS
// second of day to a position (its timestamp plus an offset in samples). The
// receiver keeps the last ten; the GPS-synchronised output consumes them to
// place each marked sample on its GPS second.
//
// One writer (the packet-process thread) and one consumer (the sound-card
// callback thread), no lock. Each slot carries a sequence word, odd while the
// writer fills it, so the consumer never takes half of a mark: a slot read
// while it changes reads as not valid. The consumer never writes a slot: it
// remembers the version it took, and a slot counts as valid again only once
// the writer has put a newer mark there.

#include <atomic>
#include <cstdint>

#include "runtime/timestamp.h"

struct GpsMark {
    std::uint32_t second = 0;  // GPS second of day, 0 to 86,399
    Timestamp timestamp = 0;   // of the packet that carried it
    double offset = 0.0;       // samples from that timestamp to the second
    bool valid = false;        // written and not yet consumed
    std::uint32_t version = 0;
};

class GpsMarkRing {
public:
    static constexpr int kSlots = 10;

    // Writer: the next slot, whatever it holds.
    void write(std::uint32_t second, Timestamp timestamp, double offset) {
        const int index = writeIndex_;
        Slot& slot = slots_[index];
        const std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
        // Release on each field keeps the odd sequence ahead of it; the
        // reader's acquires keep its second look at the sequence behind them.
        slot.sequence.store(sequence + 1, std::memory_order_relaxed);
        slot.second.store(second, std::memory_order_release);
        slot.timestamp.store(timestamp, std::memory_order_release);
        slot.offset.store(offset, std::memory_order_release);
        slot.sequence.store(sequence + 2, std::memory_order_release);
        writeIndex_ = (index + 1) % kSlots;
        latestSecond_.store(second, std::memory_order_relaxed);
    }

    // Consumer: the mark in `index` (0 to 9).
    GpsMark read(int index) const {
        const Slot& slot = slots_[index];
        GpsMark mark;
        const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
        if (before == 0 || (before & 1U) != 0) return mark;
        mark.second = slot.second.load(std::memory_order_acquire);
        mark.timestamp = slot.timestamp.load(std::memory_order_acquire);
        mark.offset = slot.offset.load(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) != before) return GpsMark{};
        mark.version = before;
        mark.valid = consumed_[index] != before;
        return mark;
    }
    // Consumer: the version `mark` of slot `index` is used up.
    void consume(int index, const GpsMark& mark) { consumed_[index] = mark.version; }

    // The consumer's position; the writer never touches it.
    int readIndex() const { return readIndex_.load(std::memory_order_relaxed); }
    void setReadIndex(int index) { readIndex_.store(index, std::memory_order_relaxed); }
    // The second of the newest mark (0 before the first).
    std::uint32_t latestSecond() const { return latestSecond_.load(std::memory_order_relaxed); }

private:
    struct Slot {
        std::atomic<std::uint32_t> sequence{0};
        std::atomic<std::uint32_t> second{0};
        std::atomic<Timestamp> timestamp{0};
        std::atomic<double> offset{0.0};
    };

    Slot slots_[kSlots];
    int writeIndex_ = 0;  // the writer's alone
    std::uint32_t consumed_[kSlots] = {};  // the consumer's alone
    std::atomic<int> readIndex_{0};
    std::atomic<std::uint32_t> latestSecond_{0};
};
