// The speed control of the resampler: what it asks for, where it steers the
// step for a given fill and speeds, its alarms and its reset after a pause.

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "common/logged_instance.h"
#include "platform/aligned.h"
#include "soundcard/adaptive_resampler.h"
#include "soundcard/callback_messages.h"

// Sets the counters directly, so that a test can start from a state that would take days of
// callbacks to reach.
struct AdaptiveResamplerTestAccess {
    static void setSettleCount(AdaptiveResampler& r, std::int32_t n) { r.settleCount_ = n; }
    static std::int32_t settleCount(const AdaptiveResampler& r) { return r.settleCount_; }
    static void setRunSeconds(AdaptiveResampler& r, float seconds) { r.runSeconds_ = seconds; }
};

namespace {

// Every Control uses this clock. It moves only when a test changes it, so a slow machine cannot
// look like a pause. It is not set back between tests, so they may rely on differences only.
std::int64_t gWallSeconds = 1'000'000;
std::int64_t testClock() { return gWallSeconds; }

struct Control {
    explicit Control(float delay = 1.0f) {
        instance.config.settings.delaySeconds.store(delay);
        resampler = platform::alignedNew<AdaptiveResampler>(&instance.config, 192000u, &messages);
        resampler->setWallClock(testClock);
    }
    // One block as an output runs it: ask, push what was asked, pull the block.
    std::int32_t block(std::uint32_t fill, std::uint32_t length, double streamSpeed = 1.0, double cardSpeed = 1.0,
                       std::int32_t frames = 1024) {
        const std::int32_t asked = resampler->process(fill, length, frames, streamSpeed, cardSpeed, true);
        // The size must not be negative, since the conversion to size_t would turn that into a
        // huge allocation.
        std::vector<float> input(static_cast<std::size_t>(std::max(asked, 0)), 0.25f);
        resampler->resample().pushMono(input.data(), asked);
        std::vector<float> output(static_cast<std::size_t>(frames));
        (void)resampler->resample().pullMono(output.data(), frames);
        return asked;
    }
    // Clearing first keeps the lines of an earlier drain out of the result.
    std::vector<CallbackMessageQueue::Record> drain() {
        forwardList.lines.clear();
        instance.config.statusMessages.attach(&forwardList);
        messages.forward(instance.config.statusMessages);
        return forwardList.lines;
    }

    struct List : StatusMessageList {
        void addMessage(std::int32_t type, std::int32_t key, std::string_view text) override {
            CallbackMessageQueue::Record r{type, key, false, {}};
            // The record starts zeroed and at most size - 1 bytes are copied, so a long text is
            // cut but still ends in a zero.
            text.copy(r.text, sizeof r.text - 1);
            lines.push_back(r);
        }
        // A replacement is recorded as a further line with type -1, so no earlier text is lost to
        // the test.
        bool replaceKeyedMessage(std::int32_t, std::int32_t key, std::string_view text) override {
            addMessage(-1, key, text);
            return true;
        }
        std::vector<CallbackMessageQueue::Record> lines;
    } forwardList;

    // Members are destroyed in reverse order: the resampler goes before the queue and
    // configuration it points to, and the list above outlives the configuration it was attached
    // to.
    qxtest::LoggedInstance instance;
    CallbackMessageQueue messages;
    platform::AlignedPtr<AdaptiveResampler> resampler;
};

TEST(AdaptiveResampler, FirstCallDesignsTheFilterAndAsksForTheBlockPlusTheHalfWidth) {
    Control c;
    // 4096 frames and the half width of 6 make 4102, and one more frame is asked for on top.
    EXPECT_EQ(c.resampler->process(192000, 384000, 4096, 1.0, 1.0, false), 4103);
    EXPECT_EQ(c.resampler->resample().halfWidth(), 6);
    EXPECT_EQ(c.resampler->resample().step(), 1.0f);
    EXPECT_EQ(c.resampler->gainBlend(), 2.0f);  // the first call resets the control
}

TEST(AdaptiveResampler, FillSteersTheStep) {
    struct Case {
        float delay;
        double fillShare;
        float correction;
    };
    const float limit = 1.0f + 1.0f / 1900.0f;
    // Half full is the target. With a delay of 1 s, a share of 0.75 is 96,000 frames or 0.5 s too
    // full, and the step rises to 1.0005 to consume faster. With 2 s the same share is 1 s too
    // full, and the correction stops at the limit, about 1.000526. Too empty by 0.5 s gives the
    // reciprocal.
    for (const Case cs : {Case{1.0f, 0.5, 1.0f}, Case{1.0f, 0.75, 1.0005f}, Case{2.0f, 0.75, limit},
                          Case{1.0f, 0.25, 1.0f / 1.0005f}}) {
        SCOPED_TRACE(cs.fillShare);
        Control c(cs.delay);
        // The buffer holds twice the delay, so its centre lies at the delay itself.
        const auto length = static_cast<std::uint32_t>(2 * cs.delay * 192000);
        const auto fill = static_cast<std::uint32_t>(length * cs.fillShare);
        // The fill is held constant and does not react to the step, so the correction can settle
        // on one value. The 1024 blocks are about 5.5 s of sound.
        for (int i = 0; i < 1024; ++i) c.block(fill, length);
        EXPECT_NEAR(c.resampler->lastCorrection(), cs.correction, 2e-6);
        EXPECT_NEAR(c.resampler->resample().step(), cs.correction, 2e-6);
        // At the centre the step must be exactly 1; being within the tolerance is not enough.
        if (cs.fillShare == 0.5) {
            EXPECT_EQ(c.resampler->resample().step(), 1.0f);
        }
        // Asking for what the step consumes keeps about one frame of surplus.
        const auto& r = c.resampler->resample();
        // The filter reaches half a width past the read position, so only frames beyond that count
        // as surplus.
        const double ahead = r.writeIndex() - r.readPosition() - r.halfWidth();
        EXPECT_GT(ahead, -1.0);
        EXPECT_LT(ahead, 2.5);
    }
}

TEST(AdaptiveResampler, SpeedRatioIsClampedToItsRange) {
    Control c;
    // The buffer is half full, so the fill adds no correction and the step shows the speed ratio
    // alone. 1.01 is cut to about 1.000737, and swapping the speeds below gives the reciprocal.
    for (int i = 0; i < 8; ++i) c.block(192000, 384000, 1.01, 1.0);
    EXPECT_NEAR(c.resampler->resample().step(), 1.0f + 7.0f / 9500.0f, 1e-6);
    for (int i = 0; i < 8; ++i) c.block(192000, 384000, 1.0, 1.01);
    EXPECT_NEAR(c.resampler->resample().step(), 1.0f / (1.0f + 7.0f / 9500.0f), 1e-6);
    for (int i = 0; i < 8; ++i) c.block(192000, 384000, 3.0, 1.0);  // outside [0.5, 2]: ratio 1
    EXPECT_EQ(c.resampler->resample().step(), 1.0f);
}

TEST(AdaptiveResampler, SpeedAlarmsAreReportedOnceOnEntryAndOnceOnLeaving) {
    Control c;
    // Seven blocks give six lines. The second block is still in alarm and adds nothing; the others
    // enter or leave an alarm, four times for the stream and then twice for the card.
    c.block(192000, 384000, 1.0006, 1.0);
    c.block(192000, 384000, 1.0007, 1.0);
    c.block(192000, 384000, 1.0, 1.0);
    c.block(192000, 384000, 1.0006, 1.0);
    c.block(192000, 384000, -1.0, 1.0);  // unknown again: "now OK" with -1
    c.block(192000, 384000, 1.0, 0.999);
    c.block(192000, 384000, 1.0, 0.9995);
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
    // Log lines may arrive after the calls have returned, so the count below is read only once
    // this later line is there.
    EXPECT_TRUE(c.instance.sink->waitFor("Incoming stream speed is now OK: -1x"));
    EXPECT_EQ(c.instance.sink->count("Incoming stream is too fast or too slow"), 2u);
}

TEST(AdaptiveResampler, ReportsEvery8192CallsAndRestartsTheControlAfterAPause) {
    Control c;
    // 8192 calls of 16 frames are only about 0.7 s of sound, so the report follows the number of
    // calls and not the time played.
    for (int i = 0; i < 8192; ++i) c.resampler->process(192000, 384000, 16, 1.0, 1.0, true);
    EXPECT_TRUE(c.instance.sink->waitFor("Packet speed: 1.00000000000000, Sound card speed: 1.00000000000000"));

    struct Case {
        std::int64_t gap;
        bool resets;
    };
    // The clock may advance by 10 s or step back by 1 s without a restart; 11 s forward or 2 s
    // back restarts the control.
    for (const Case cs : {Case{10, false}, Case{11, true}, Case{-1, false}, Case{-2, true}}) {
        SCOPED_TRACE(cs.gap);
        // This call leaves a run time above zero, also after a restart in the case before, so a
        // zero after the jump can come only from a new restart.
        c.resampler->process(192000, 384000, 1024, 1.0, 1.0, true);
        ASSERT_GT(c.resampler->runSeconds(), 0.0f);
        gWallSeconds += cs.gap;
        c.resampler->process(192000, 384000, 1024, 1.0, 1.0, true);
        EXPECT_EQ(c.resampler->runSeconds() == 0.0f, cs.resets);
    }
}

TEST(AdaptiveResampler, SettleCountStopsAtItsTopAndTheGainStillRelaxes) {
    // One count a callback: 2^31 callbacks of 128 frames are 17 days.
    using Access = AdaptiveResamplerTestAccess;
    Control c;
    c.block(192000, 384000);  // the first call restarts the control
    ASSERT_EQ(c.resampler->gainBlend(), 2.0f);
    Access::setRunSeconds(*c.resampler, 21.0f);
    // One more increment from here would overflow a signed integer, so the next block has to leave
    // the count as it is.
    Access::setSettleCount(*c.resampler, std::numeric_limits<std::int32_t>::max());
    c.block(192000, 384000);
    EXPECT_EQ(Access::settleCount(*c.resampler), std::numeric_limits<std::int32_t>::max());
    // A mean fill closer to the centre than ever before still moves the gain
    // towards the slow one.
    EXPECT_LT(c.resampler->gainBlend(), 2.0f);
}

}  // namespace
