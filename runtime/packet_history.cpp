/*
 * Sorts packet arrivals, dropouts and redundancy packets by their timestamps into a ring of time
 * slots. The recording calls that touch a slot find it through packetSlotLocked, which moves the
 * ring on when a timestamp lies past the newest slot. One mutex covers the head and the slots, and
 * snapshot copies both under it. The atomics beside them are also written outside that lock.
 */
#include "runtime/packet_history.h"

#include <algorithm>

int PacketHistory::packetSlot(Timestamp t) {
    std::lock_guard lock(mutex_);
    return packetSlotLocked(t);
}

// The caller holds mutex_. Returns -1 for a timestamp older than the ring reaches, so check before
// indexing.
int PacketHistory::packetSlotLocked(Timestamp t) {
    // Slots are laid out on the 32-bit circle: slot k back from the head covers
    // (base - (k + 1) * 2040, base - k * 2040].
    const std::uint32_t wire = timestamp::low32(t);
    const std::uint32_t base = timestamp::low32(slotBase_.load());
    const std::uint32_t ahead = wire - base;
    // Unsigned wrap-around: a timestamp 1 to kBehindLimit samples behind the base lands here; one
    // further behind counts as far ahead and moves the ring.
    if (ahead > UINT32_MAX - kBehindLimit) {
        const std::uint32_t back = (base - wire) / kSlotSamples;
        if (back >= static_cast<std::uint32_t>(kSlots)) return -1;
        return (head_ - static_cast<int>(back) + kSlots) % kSlots;
    }
    // Rounded up, as a slot's end belongs to it: 1 or 2040 samples ahead advance one slot, 2041
    // advance two.
    const std::uint32_t advance = (ahead + (kSlotSamples - 1)) / kSlotSamples;
    if (advance == 0) return head_;
    const std::uint32_t newBase = base + static_cast<std::uint32_t>(std::uint64_t{advance} * kSlotSamples);
    slotBase_.store(newBase);
    // A jump longer than the ring clears each slot just once.
    const int cleared = static_cast<int>(std::min<std::uint32_t>(advance, kSlots));
    for (int i = 1; i <= cleared; ++i) {
        PacketHistorySlot& slot = slots_[(head_ + i) % kSlots];
        // The margins stay; their flags say they are stale.
        slot.resetSeen = slot.normalSeen = slot.rebuiltSeen = slot.dropout = false;
        slot.redundancyPackets = 0;
    }
    head_ = (head_ + cleared) % kSlots;
    changed_.store(true);
    return head_;
}

namespace {
// Keeps the smallest margin; an unset flag lets the first value replace a stale one.
void foldMargin(bool& seen, std::int32_t& margin, std::int32_t value) {
    if (!seen || value < margin) margin = value;
    seen = true;
}
}  // namespace

void PacketHistory::recordAcceptedPacket(Timestamp t, bool rebuilt, bool reset) {
    {
        std::lock_guard lock(mutex_);
        const int s = packetSlotLocked(t);
        if (s != -1) {
            const std::int32_t margin = timestamp::difference(t, playbackPosition_.load());
            PacketHistorySlot& slot = slots_[s];
            if (rebuilt) {
                foldMargin(slot.rebuiltSeen, slot.rebuiltMargin, margin);
            } else {
                foldMargin(slot.normalSeen, slot.normalMargin, margin);
            }
            if (reset) foldMargin(slot.resetSeen, slot.resetMargin, margin);
            // Nothing plays what arrives while the card does not call back.
            if (outputStalled_.load()) slot.dropout = true;
            changed_.store(true);
        }
    }
    // Reached even when the packet was too old for a slot.
    streamState_.store(kStreamPresent);
    playingNow_.store(kStreamPresent);
}

void PacketHistory::setOutputStalled(bool stalled) {
    if (outputStalled_.exchange(stalled) != stalled) changed_.store(true);
}

void PacketHistory::recordDropout(Timestamp readingPosition) {
    playingNow_.store(kPlayingDropout);
    setPlaybackPosition(readingPosition);
}

void PacketHistory::markDropout(Timestamp readingPosition) {
    std::lock_guard lock(mutex_);
    const int s = packetSlotLocked(readingPosition);
    // Repeated dropouts in one slot raise changed_ only once.
    if (s != -1 && !slots_[s].dropout) {
        slots_[s].dropout = true;
        changed_.store(true);
    }
}

void PacketHistory::recordRedundancyPacket(Timestamp t) {
    std::lock_guard lock(mutex_);
    const int s = packetSlotLocked(t);
    if (s == -1) return;
    ++slots_[s].redundancyPackets;
    changed_.store(true);
}

void PacketHistory::snapshot(Snapshot& out) const {
    std::lock_guard lock(mutex_);
    out.head = head_;
    out.slots = slots_;
}
