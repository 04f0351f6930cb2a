// The callback's event queue and its drain: order, a full queue that drops and
// counts, what each event becomes, and posters racing a drain thread (run
// under ThreadSanitizer too).

#include "runtime/callback_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "runtime/instance_config.h"
#include "runtime/support/fake_message_list.h"
#include "runtime/support/log_test_support.h"

namespace {

// A post is refused once kCapacity events wait, so each slot is usable, and both kinds of post add
// to one lost count, which takeLost hands out and resets.
TEST(CallbackEventQueue, KeepsOrderAndDropsWhenFull) {
    auto queue = std::make_unique<CallbackEventQueue>();
    CallbackEvent event;
    EXPECT_FALSE(queue->take(event));
    // Round the ring three times, then fill it.
    for (Timestamp t = 0; t < 3 * CallbackEventQueue::kCapacity; ++t) {
        // Posting and taking in turn carries the ring's ends past its last slot with at most one
        // event inside, so an index that failed to wrap would show up as a wrong position.
        ASSERT_TRUE(queue->post({CallbackEvent::kDropout, 0.0f, t}));
        ASSERT_TRUE(queue->take(event));
        ASSERT_EQ(event.position, t);
    }
    for (Timestamp t = 0; t < CallbackEventQueue::kCapacity; ++t) ASSERT_TRUE(queue->post({CallbackEvent::kGapEnd, 1.0f, t}));
    EXPECT_FALSE(queue->post({CallbackEvent::kGapEnd, 1.0f, 99'999}));
    EXPECT_FALSE(queue->postUrgent({CallbackEvent::kGapEnd, 1.0f, 99'999}));
    EXPECT_EQ(queue->takeLost(), 2u);
    EXPECT_EQ(queue->takeLost(), 0u);
    ASSERT_TRUE(queue->take(event));
    EXPECT_EQ(event.position, 0u);
    // One take freed one slot; this event goes behind the kCapacity - 1 still waiting and must
    // come out last.
    EXPECT_TRUE(queue->post({CallbackEvent::kGapEnd, 1.0f, 5}));  // room again
    for (Timestamp t = 1; t < CallbackEventQueue::kCapacity; ++t) {
        ASSERT_TRUE(queue->take(event));
        ASSERT_EQ(event.position, t);
    }
    ASSERT_TRUE(queue->take(event));
    EXPECT_EQ(event.position, 5u);
    EXPECT_FALSE(queue->take(event));
}

class SilenceStatus : public QuendrixStatus {
public:
    using QuendrixStatus::QuendrixStatus;
    // The vector has no lock, so the test with threads reads it only after the drain object's
    // scope has closed.
    void findPacketRange(float silenceMs, Timestamp position) override { reports.push_back({silenceMs, position}); }
    std::vector<std::pair<float, Timestamp>> reports;
};

// One drain on the test's own thread handles what is queued: a gap end goes to the status object,
// a dropout marks a history slot, and the three backup events become status messages that are
// logged too.
TEST(CallbackEventDrain, EachEventReachesItsPlace) {
    auto config = std::make_unique<QuendrixInstanceConfig>();
    auto sink = std::make_shared<qxtest::RecordingSink>(false);
    config->logger.addSink(sink);
    config->logger.enable();
    rttest::FakeMessageList messages;
    config->statusMessages.attach(&messages);
    auto status = std::make_shared<SilenceStatus>(config->statusTargets());
    config->setStatus(status);

    CallbackEventQueue& queue = config->callbackEvents;
    queue.post({CallbackEvent::kGapEnd, 50.0f, 13'695});
    queue.post({CallbackEvent::kDropout, 0.0f, 4096});
    queue.post({CallbackEvent::kBackupStarted, 0.0f, 0});
    queue.post({CallbackEvent::kBackupStopped, 0.0f, 0});
    queue.post({CallbackEvent::kBackupRefused, 0.0f, 0});
    drainCallbackEvents(*config);

    ASSERT_EQ(status->reports.size(), 1u);
    EXPECT_EQ(status->reports[0].first, 50.0f);
    EXPECT_EQ(status->reports[0].second, 13'695u);
    auto snapshot = std::make_unique<PacketHistory::Snapshot>();
    config->packetHistory.snapshot(*snapshot);
    EXPECT_TRUE(snapshot->slots[config->packetHistory.packetSlot(4096)].dropout);
    const std::string refused =
        "Backup player start requested, but cannot start because player encountered an error before (see log)";
    const std::vector<std::string> bodies = messages.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], "Started backup file player");
    EXPECT_EQ(bodies[1], "Stopped backup file player");
    EXPECT_EQ(bodies[2], refused);
    EXPECT_EQ(messages.lines()[2].type, kStatusError);

    // A full queue: what was lost is said once by the next drain.
    for (std::size_t i = 0; i <= CallbackEventQueue::kCapacity + 2; ++i) queue.post({CallbackEvent::kDropout, 0.0f, 4096});
    // The loop posted kCapacity + 3 events into an empty queue, so three were refused, the number
    // in the last expected log line.
    drainCallbackEvents(*config);
    config->logger.shutdown();
    std::vector<std::string> texts;
    for (const auto& r : sink->records()) texts.push_back(r.text);
    // Gap ends and dropouts leave no line here, and the log texts end in a newline that the
    // message bodies lack.
    const std::vector<std::string> expected = {"Started backup file player\n", "Stopped backup file player\n",
                                               refused + "\n", "3 output events lost: the event queue was full\n"};
    EXPECT_EQ(texts, expected);
}

// Two posters against the drain thread: every event is either handed on or
// counted as lost, none twice.
TEST(CallbackEventDrain, PostersRaceTheDrainThread) {
    auto config = std::make_unique<QuendrixInstanceConfig>();
    auto status = std::make_shared<SilenceStatus>(config->statusTargets());
    config->setStatus(status);
    constexpr int kEach = 20'000;
    std::uint64_t lost = 0;
    {
        CallbackEventDrain drain(config.get());
        std::vector<std::thread> posters;
        std::atomic<int> refused{0};
        for (int p = 0; p < 2; ++p) {
            // p is copied because the loop changes it while the thread runs; the rest can go by
            // reference because both threads are joined before those variables leave scope.
            posters.emplace_back([&, p] {
                for (int i = 0; i < kEach; ++i) {
                    // The value field carries the poster's number, so the reports can be split by
                    // poster afterwards.
                    const CallbackEvent event{CallbackEvent::kGapEnd, static_cast<float>(p), static_cast<Timestamp>(i)};
                    if (!(i % 64 == 0 ? config->callbackEvents.postUrgent(event) : config->callbackEvents.post(event))) {
                        refused.fetch_add(1);
                    }
                }
            });
        }
        for (auto& t : posters) t.join();
        lost = static_cast<std::uint64_t>(refused.load());
    }  // the drain's end hands on the rest
    // The sum holds only once the drain is destroyed, since until then accepted events may still
    // wait in the queue. The 40,000 posts end up either reported or refused.
    EXPECT_EQ(status->reports.size() + lost, 2u * kEach);
    // Each poster's events arrive in its order.
    Timestamp next[2] = {0, 0};
    bool ordered = true;
    for (const auto& [poster, position] : status->reports) {
        Timestamp& n = next[static_cast<int>(poster)];
        // Refused events leave gaps, so a position may jump ahead but not fall back: after 7, n is
        // 8, so 9 passes when 8 was refused, while a second 7 fails. Urgent posts are held to the
        // same order.
        ordered = ordered && position >= n;
        n = position + 1;
    }
    EXPECT_TRUE(ordered);
}

}  // namespace
