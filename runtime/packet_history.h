#pragma once
// The record behind the web interface's receiver display: for each 2040-sample
// stretch of the last 1024 it keeps how far ahead of playback the packets of
// that stretch arrived (normal, rebuilt and reset packets apart), whether the
// output dropped out there and how many redundancy packets covered it; and the
// two stream-state words that the tray icon and the read-outs show.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/timestamp.h"

struct PacketHistorySlot {
    bool resetSeen = false;
    std::int32_t resetMargin = 0;
    bool normalSeen = false;
    std::int32_t normalMargin = 0;
    bool rebuiltSeen = false;
    std::int32_t rebuiltMargin = 0;
    bool dropout = false;
    std::int32_t redundancyPackets = 0;
};

// Stream state words.
enum StreamStateWord : std::int32_t {
    kStreamUnknown = 0,
    kStreamPresent = 1,   // streamState: packets arrive; playingNow: packets are accepted
    kStreamMissing = 2,   // streamState: no packets
    kPlayingDropout = 2,  // playingNow: the output dropped out
};

class PacketHistory {
public:
    static constexpr int kSlots = 1024;
    static constexpr std::uint32_t kSlotSamples = 2040;
    // Up to 30 s behind the newest slot a position counts as late; further
    // behind it counts as far ahead (the stream started over).
    static constexpr std::uint32_t kBehindLimit = 5'760'000;

    PacketHistory() = default;
    PacketHistory(const PacketHistory&) = delete;
    PacketHistory& operator=(const PacketHistory&) = delete;

    // Index of the slot that covers `t` (only its low 32 bits count), advancing
    // and clearing slots when `t` lies beyond the newest; -1 when `t` lies more
    // than 1023 whole slots behind.
    int packetSlot(Timestamp t);

    void setPlaybackPosition(Timestamp position) { playbackPosition_.exchange(position); }
    Timestamp playbackPosition() const { return playbackPosition_.load(); }

    // An accepted packet: folds its margin ahead of playback into its slot and
    // marks the stream present and playing.
    void recordAcceptedPacket(Timestamp t, bool rebuilt, bool reset);
    // An output dropout at the reading position, from the sound card's
    // callback: the playing-now word says so and the playback position moves
    // there. Takes no lock; the gap mark follows through markDropout.
    void recordDropout(Timestamp readingPosition);
    // Marks the stretch of `readingPosition` as dropped out. Takes the lock: the
    // callback leaves it to the thread that drains its events.
    void markDropout(Timestamp readingPosition);
    // A redundancy packet received for the stretch of `t`.
    void recordRedundancyPacket(Timestamp t);

    void setStreamState(std::int32_t state) { streamState_.store(state); }
    std::int32_t streamState() const { return streamState_.load(); }
    void setPlayingNow(std::int32_t state) { playingNow_.store(state); }
    // A dropout while the output is stalled, whatever the packets do.
    std::int32_t playingNow() const { return outputStalled_.load() ? kPlayingDropout : playingNow_.load(); }

    // The composite sound card stopped calling back (its stream's watchdog
    // says so, and says when callbacks come again): the stretches of the
    // packets accepted meanwhile count as dropped out.
    void setOutputStalled(bool stalled);

    // The display clears the changed flag when it takes the slots.
    bool takeChanged() { return changed_.exchange(false); }
    bool changed() const { return changed_.load(); }

    struct Snapshot {
        int head = 0;
        std::array<PacketHistorySlot, kSlots> slots{};
    };
    // A consistent copy of the ring for the receiver display.
    void snapshot(Snapshot& out) const;
    Timestamp slotBase() const { return slotBase_.load(); }

private:
    int packetSlotLocked(Timestamp t);

    std::atomic<Timestamp> playbackPosition_{0};
    std::atomic<Timestamp> slotBase_{0};
    std::atomic<bool> changed_{false};
    std::atomic<std::int32_t> streamState_{kStreamUnknown};
    std::atomic<std::int32_t> playingNow_{kStreamUnknown};
    std::atomic<bool> outputStalled_{false};
    // The packet-process thread and the callback events' drain both advance the
    // ring; the lock keeps an advance, its clearing and a margin fold whole. It is
    // held for at most one pass over the slots. The sound-card callback never
    // takes it.
    mutable std::mutex mutex_;
    std::array<PacketHistorySlot, kSlots> slots_{};
    int head_ = 0;
};
