#include "runtime/packet_history.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kSlot = PacketHistory::kSlotSamples;

TEST(PacketHistory, FindsAdvancesAndClearsSlots) {
    // Each step on one history, in order: the position asked for, the slot it
    // gets, and the slot base afterwards.
    struct Step {
        std::uint64_t t;
        int slot;
        std::uint64_t base;
    };
    auto history = std::make_unique<PacketHistory>();
    const Step steps[] = {
        {1, 1, kSlot},                        // one slot ahead of the empty start
        {kSlot, 1, kSlot},                    // the end of the newest slot
        {kSlot + 1, 2, 2 * kSlot},            // just beyond: one more
        {2 * kSlot + 10 * kSlot, 12, 12 * kSlot},
        {12 * kSlot - 5 * kSlot, 7, 12 * kSlot},     // 5 slots back
        {12 * kSlot - 1, 12, 12 * kSlot},            // within the newest
        {12 * kSlot - 1024 * kSlot, -1, 12 * kSlot},  // too old
        {12 * kSlot - 1023 * kSlot, (12 - 1023 + 2048) % 1024, 12 * kSlot},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(history->packetSlot(s.t), s.slot) << "t = " << s.t;
        EXPECT_EQ(history->slotBase(), s.base) << "t = " << s.t;
    }
}

TEST(PacketHistory, FarBehindCountsAsFarAheadAndClearsEverySlotOnce) {
    auto history = std::make_unique<PacketHistory>();
    const std::uint64_t base = 100 * kSlot;
    history->packetSlot(base);
    history->recordAcceptedPacket(base - 5, false, false);
    history->takeChanged();

    // 5,760,000 behind is still late (and too old for a slot); one more is a restart.
    EXPECT_EQ(history->packetSlot(base - 5'760'000), -1);
    EXPECT_FALSE(history->changed());
    const int head = history->packetSlot(base - 5'760'001);
    EXPECT_TRUE(history->takeChanged());
    PacketHistory::Snapshot snap;
    history->snapshot(snap);
    EXPECT_EQ(snap.head, head);
    for (const auto& slot : snap.slots) ASSERT_FALSE(slot.normalSeen);
    // The base stays on the 32-bit circle with its high half clear.
    EXPECT_EQ(history->slotBase() >> 32, 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(history->slotBase() - (base - 5'760'001)) < kSlot, true);
}

TEST(PacketHistory, KeepsTheSmallestMarginPerKindOfPacket) {
    auto history = std::make_unique<PacketHistory>();
    history->setPlaybackPosition(10'000);
    // All within the stretch (10200, 12240].
    history->recordAcceptedPacket(11'000, false, false);  // 1000 ahead
    history->recordAcceptedPacket(10'300, false, true);   // 300 ahead, a reset packet
    history->recordAcceptedPacket(10'600, true, false);   // rebuilt, 600 ahead
    history->recordAcceptedPacket(10'900, true, false);
    history->recordAcceptedPacket(10'800, false, false);
    const int s = history->packetSlot(10'300);
    ASSERT_EQ(s, history->packetSlot(11'000));
    PacketHistory::Snapshot snap;
    history->snapshot(snap);
    const PacketHistorySlot& slot = snap.slots[s];
    EXPECT_TRUE(slot.normalSeen);
    EXPECT_EQ(slot.normalMargin, 300);
    EXPECT_TRUE(slot.resetSeen);
    EXPECT_EQ(slot.resetMargin, 300);
    EXPECT_TRUE(slot.rebuiltSeen);
    EXPECT_EQ(slot.rebuiltMargin, 600);

    // A packet behind playback has a negative margin, also across the wrap.
    history->setPlaybackPosition((std::uint64_t{1} << 32) + 50);
    history->recordAcceptedPacket(std::uint64_t{0xFFFFFFFF} - 49, false, false);
    const int late = history->packetSlot(std::uint64_t{0xFFFFFFFF} - 49);
    history->snapshot(snap);
    EXPECT_EQ(snap.slots[late].normalMargin, -100);
}

TEST(PacketHistory, StateWordsFollowPacketsOutagesAndDropouts) {
    auto history = std::make_unique<PacketHistory>();
    EXPECT_EQ(history->streamState(), kStreamUnknown);
    EXPECT_EQ(history->playingNow(), kStreamUnknown);
    history->setStreamState(kStreamMissing);

    // A packet no slot can hold still says the stream is there.
    history->packetSlot(3000 * kSlot);
    history->recordAcceptedPacket(1000 * kSlot, false, false);
    EXPECT_EQ(history->streamState(), kStreamPresent);
    EXPECT_EQ(history->playingNow(), kStreamPresent);

    history->takeChanged();
    history->recordDropout(3000 * kSlot - 10);
    EXPECT_EQ(history->playingNow(), kPlayingDropout);
    EXPECT_EQ(history->playbackPosition(), 3000 * kSlot - 10);
    EXPECT_FALSE(history->takeChanged());  // the mark comes apart, off the callback
    history->markDropout(3000 * kSlot - 10);
    EXPECT_TRUE(history->takeChanged());
    history->markDropout(3000 * kSlot - 20);  // same slot, already marked
    EXPECT_FALSE(history->takeChanged());

    history->recordRedundancyPacket(3000 * kSlot - 30);
    history->recordRedundancyPacket(3000 * kSlot - 40);
    history->recordRedundancyPacket(1000 * kSlot);  // too old: nothing
    PacketHistory::Snapshot snap;
    history->snapshot(snap);
    EXPECT_TRUE(snap.slots[snap.head].dropout);
    EXPECT_EQ(snap.slots[snap.head].redundancyPackets, 2);
}

TEST(PacketHistory, AStalledOutputShowsAsADropoutWhilePacketsArriveUntilItRuns) {
    auto history = std::make_unique<PacketHistory>();
    history->recordAcceptedPacket(10 * kSlot, false, false);
    history->takeChanged();
    history->setOutputStalled(true);
    EXPECT_TRUE(history->takeChanged());
    history->recordAcceptedPacket(11 * kSlot, false, false);
    EXPECT_EQ(history->playingNow(), kPlayingDropout);
    auto snap = std::make_unique<PacketHistory::Snapshot>();
    history->snapshot(*snap);
    EXPECT_TRUE(snap->slots[snap->head].dropout);

    history->setOutputStalled(false);
    history->recordAcceptedPacket(12 * kSlot, false, false);
    EXPECT_EQ(history->playingNow(), kStreamPresent);
    history->snapshot(*snap);
    EXPECT_FALSE(snap->slots[snap->head].dropout);
}

// The packet-process thread and the drain of the callback's events advance the
// ring at the same time while the callback moves the playback position and the
// display copies the ring. Run under ThreadSanitizer too.
TEST(PacketHistory, ConcurrentWritersAndAReaderKeepTheRingWhole) {
    auto history = std::make_unique<PacketHistory>();
    constexpr int kSteps = 20'000;
    // Both walk the same stretch across the 32-bit wrap, round and round.
    auto position = [](int i, std::uint64_t lag) {
        return static_cast<std::uint64_t>(i % 4000) * 700 + (std::uint64_t{1} << 32) - 1'000'000 - lag;
    };
    std::thread packets([&] {
        for (int i = 0; i < kSteps; ++i) {
            history->recordAcceptedPacket(position(i, 0), i % 7 == 0, i % 11 == 0);
            if (i % 5 == 0) history->recordRedundancyPacket(position(i, 0));
        }
    });
    std::thread output([&] {
        for (int i = 0; i < kSteps; ++i) {
            if (i % 3 == 0) {
                history->recordDropout(position(i, 200));
            } else {
                history->setPlaybackPosition(position(i, 200));
            }
        }
    });
    std::thread marks([&] {
        for (int i = 0; i < kSteps; i += 3) history->markDropout(position(i, 200));
    });
    auto snap = std::make_unique<PacketHistory::Snapshot>();
    bool headsInRange = true;
    for (int i = 0; i < 200; ++i) {
        history->snapshot(*snap);
        headsInRange = headsInRange && snap->head >= 0 && snap->head < PacketHistory::kSlots;
        history->takeChanged();
    }
    packets.join();
    output.join();
    marks.join();
    EXPECT_TRUE(headsInRange);
    EXPECT_EQ(history->streamState(), kStreamPresent);
    // The base stays whole: the newest slot ends exactly there.
    const std::uint64_t base = history->slotBase();
    EXPECT_EQ(base >> 32, 0u);
    history->snapshot(*snap);
    EXPECT_EQ(history->packetSlot(base), snap->head);
    EXPECT_EQ(history->slotBase(), base);
}

}  // namespace
