// What the sound-card outputs tell the user and the log about the resampler's
// steps: each speed alarm once on entry and once on leaving, as a message of
// the callback queue (or of the ring, without one) and a log line, and both
// speeds every 8192 steps at debug level.

#include "soundcard/resampler_reports.h"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/aligned.h"
#include "common/logged_instance.h"
#include "soundcard/callback_message_queue.h"

namespace {

// Runs blocks through a real AdaptiveResampler and checks what reportResamplerStep makes of each
// step. Each block takes a step from process, reports it, then feeds and drains the resampler, so
// the next step starts from a ring that has moved on. Messages end in one recording list, by way
// of the callback queue and drain, or directly when no queue is given. Log lines are read from the
// sink of the logged instance. The resampler's wall clock is this constant, so real time spent in
// a test never reaches it.
std::int64_t fixedClock() { return 1'000'000; }

struct Reports {
    Reports() {
        instance.config.settings.delaySeconds.store(1.0f);
        resampler = platform::alignedNew<AdaptiveResampler>(1.0f, 192000u);
        resampler->setWallClock(fixedClock);
    }
    // One block as an output runs it: ask, report, push what was asked, pull the block.
    void block(double streamSpeed, double cardSpeed, CallbackMessageQueue* queue) {
        const AdaptiveResampler::Step step = resampler->process(192000, 384000, 1024, streamSpeed, cardSpeed, true,
                                                                1.0f);
        reportResamplerStep(step, streamSpeed, cardSpeed, &instance.config, queue);
        // The clamp protects the cast: a negative take would turn into an enormous unsigned size.
        // With take 0 or below the vector is simply empty.
        std::vector<float> input(static_cast<std::size_t>(std::max(step.take, 0)), 0.25f);
        resampler->resample().pushMono(input.data(), step.take);
        std::vector<float> output(1024);
        (void)resampler->resample().pullMono(output.data(), 1024);
    }
    void attach() {
        forwardList.lines.clear();
        instance.config.statusMessages.attach(&forwardList);
    }
    std::vector<CallbackMessageQueue::Record> drain() {
        // attach empties the list first, so the returned lines are those this forward call
        // delivers and nothing recorded earlier.
        attach();
        messages.forward(instance.config.statusMessages);
        return forwardList.lines;
    }

    struct List : StatusMessageList {
        void addMessage(std::int32_t type, std::int32_t key, std::string_view text) override {
            // The braces zero the text, and the copy stops one byte short of its end, so even a
            // cut message stays terminated for EXPECT_STREQ.
            CallbackMessageQueue::Record r{type, key, false, {}};
            text.copy(r.text, sizeof r.text - 1);
            lines.push_back(r);
        }
        // A replacement is recorded as one more line, with type -1, instead of overwriting the old
        // one, so the line counts in the tests include replacements too.
        bool replaceKeyedMessage(std::int32_t, std::int32_t key, std::string_view text) override {
            addMessage(-1, key, text);
            return true;
        }
        std::vector<CallbackMessageQueue::Record> lines;
    } forwardList;

    // Members are destroyed in reverse order. The list declared above therefore outlives this
    // instance, whose statusMessages holds a pointer to it after attach.
    qxtest::LoggedInstance instance;
    CallbackMessageQueue messages;
    platform::AlignedPtr<AdaptiveResampler> resampler;
};

// Seven blocks give six messages, because the 1.0007 block finds the alarm already raised by
// 1.0006. A deviation of 0.0006 alarms for the stream, while 0.0005 already counts as OK for the
// card. The two alarms are independent: the card's entry comes after the stream's has ended.
TEST(ResamplerReports, SpeedAlarmsAreReportedOnceOnEntryAndOnceOnLeaving) {
    Reports c;
    c.block(1.0006, 1.0, &c.messages);
    c.block(1.0007, 1.0, &c.messages);
    c.block(1.0, 1.0, &c.messages);
    c.block(1.0006, 1.0, &c.messages);
    c.block(-1.0, 1.0, &c.messages);  // unknown again: "now OK" with -1
    c.block(1.0, 0.999, &c.messages);
    c.block(1.0, 0.9995, &c.messages);
    auto lines = c.drain();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_STREQ(lines[0].text, "Incoming stream is too fast or too slow: 1.0006x");
    EXPECT_EQ(lines[0].key, 7);
    EXPECT_STREQ(lines[1].text, "Incoming stream speed is now OK: 1x");
    EXPECT_EQ(lines[1].key, 8);
    EXPECT_STREQ(lines[2].text, "Incoming stream is too fast or too slow: 1.0006x");
    EXPECT_STREQ(lines[3].text, "Incoming stream speed is now OK: -1x");
    EXPECT_STREQ(lines[4].text, "Soundcard playback rate is too fast or too slow: 0.999x the requested speed");
    EXPECT_EQ(lines[4].key, 0);
    EXPECT_STREQ(lines[5].text, "Soundcard playback rate is now OK: 0.9995x the requested speed");
    EXPECT_TRUE(c.instance.sink->waitFor("Incoming stream speed is now OK: -1x"));
    // The two are blocks 1 and 4. The count is complete because the wait above is for the -1x
    // line, which block 5 reports after both.
    EXPECT_EQ(c.instance.sink->count("Incoming stream is too fast or too slow"), 2u);
}

TEST(ResamplerReports, WithoutAQueueTheMessagesGoStraightToTheRing) {
    Reports c;
    // The list must be attached before the blocks here, since attaching clears it and there is no
    // queue to hold the messages until later.
    c.attach();
    c.block(1.0006, 1.0, nullptr);
    c.block(1.0, 1.0, nullptr);
    ASSERT_EQ(c.forwardList.lines.size(), 2u);
    EXPECT_STREQ(c.forwardList.lines[0].text, "Incoming stream is too fast or too slow: 1.0006x");
    EXPECT_EQ(c.forwardList.lines[0].key, 7);
    EXPECT_STREQ(c.forwardList.lines[1].text, "Incoming stream speed is now OK: 1x");
    EXPECT_TRUE(c.instance.sink->waitFor("Incoming stream speed is now OK: 1x"));
    c.messages.forward(c.instance.config.statusMessages);
    EXPECT_EQ(c.forwardList.lines.size(), 2u) << "nothing went through the callback queue";
}

TEST(ResamplerReports, BothSpeedsAreLoggedEvery8192Steps) {
    Reports c;
    // The interval counts steps, not frames: blocks of 16 frames still bring the line at step
    // 8192. Nothing is pushed or pulled, as only the steps are reported.
    for (int i = 0; i < 8192; ++i) {
        const AdaptiveResampler::Step step = c.resampler->process(192000, 384000, 16, 1.0, 1.0, true, 1.0f);
        reportResamplerStep(step, 1.0, 1.0, &c.instance.config, &c.messages);
    }
    EXPECT_TRUE(c.instance.sink->waitFor("Packet speed: 1.00000000000000, Sound card speed: 1.00000000000000"));
    EXPECT_EQ(c.instance.sink->count("Packet speed: "), 1u);
}

}  // namespace
