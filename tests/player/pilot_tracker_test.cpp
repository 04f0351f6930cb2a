// The pilot tracker: tolerance and wrap of the phase error, the per-chunk
// frequency correction, the compensation steps with their messages, the hold
// on phase-shift reports, and a tracker following an encoder whose pilot runs
// 1.5 Hz fast.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "modulator_rig.h"
#include "runtime/support/fake_message_list.h"

namespace {

using playertest::Access;
using playertest::ModulatorRig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kStep = 19000.0 / 192000.0;  // s0: cycles per sample
constexpr std::int64_t kSecond = 1'000'000'000;
const std::string kTooFar =
    "Pilot frequency is too far off from 19 kHz to compensate. Something may be wrong in your stereo coder or with "
    "the samplerate of the Quendrix encoder.";

class Tracker : public ::testing::Test {
protected:
    Tracker() { rig.config->statusMessages.attach(&messages); }

    MPXModulator& m() { return *rig.modulator; }

    // One update at position 1000 with no discontinuity: the phase word
    // `transmitted` holds `distance` samples after the chunk's start.
    void update(double transmitted, std::uint32_t count = 0, std::uint32_t distance = 0) {
        Access::setExpectedTimestamp(m(), 1000);
        phases.assign(std::max<std::uint32_t>(count, 1), -1.0f);
        m().trackPilot(1000, phases.data(), count, transmitted, 1000 + distance);
    }
    // Updates whose phase error is `error` cycles (phase words stay in [0, 1]).
    void updates(int n, double error) {
        for (int i = 0; i < n; ++i) {
            Access::setPilotPhase(m(), error < 0.0 ? -error : 0.0);
            update(error < 0.0 ? 0.0 : error);
        }
    }
    std::vector<std::string> statusTexts() {
        std::vector<std::string> texts;
        for (const auto& line : messages.lines()) {
            // Drop the "YYYY/MM/DD hh:mm:ss " prefix and the line feed.
            std::string t = line.text.substr(20);
            if (!t.empty() && t.back() == '\n') t.pop_back();
            texts.push_back(t);
        }
        return texts;
    }

    ModulatorRig rig;
    rttest::FakeMessageList messages;
    std::vector<float> phases;
};

TEST_F(Tracker, ToleranceIsOneSamplesWorthOfPilotAdvance) {
    update(kStep);  // exactly s0: out
    EXPECT_EQ(Access::unlockedChunks(m()), 1);
    EXPECT_EQ(Access::unwrapMode(m()), 0);  // a positive error: wrapped upwards from now on
    Access::setPilotPhase(m(), 0.0);
    update(std::nextafter(kStep, 0.0));  // just below: in
    EXPECT_EQ(Access::unlockedChunks(m()), 0);
    EXPECT_EQ(Access::lockedChunks(m()), 1);
    EXPECT_EQ(Access::unwrapMode(m()), 2);
}

TEST_F(Tracker, HalfCycleErrorsWrapAndTheCorrectionIsClamped) {
    struct Case {
        double running;
        double transmitted;
        std::int32_t modeAfter;
        double correctionSign;
    };
    // +0.5 becomes −0.5 and −0.5 becomes +0.5; either way far beyond what one
    // chunk may correct (2 Hz).
    for (const Case& c : {Case{0.0, 0.5, 1, -1.0}, Case{0.5, 0.0, 0, +1.0}}) {
        ModulatorRig fresh;
        MPXModulator& mod = *fresh.modulator;
        Access::setPilotPhase(mod, c.running);
        Access::setExpectedTimestamp(mod, 0);
        std::vector<float> out(1000);
        mod.trackPilot(0, out.data(), 1000, c.transmitted, 0);  // the phase word holds at the start
        EXPECT_EQ(Access::unwrapMode(mod), c.modeAfter);
        const double limit = 2.0 / 192000.0;
        const double end = c.running + 1000 * (kStep + c.correctionSign * limit);
        EXPECT_NEAR(mod.pilotPhase(), end - std::trunc(end), 1e-12);
    }
}

TEST_F(Tracker, WrapModeFollowsTheSignOfTheFirstOutOfToleranceError) {
    // In mode 0 a negative error is read as nearly a cycle ahead.
    updates(1, 0.3);
    EXPECT_EQ(Access::unwrapMode(m()), 0);
    Access::setPilotPhase(m(), 0.5);
    update(0.45);  // −0.05 + 1 = 0.95: still out of tolerance, mode kept
    EXPECT_EQ(Access::unwrapMode(m()), 0);
    EXPECT_EQ(Access::unlockedChunks(m()), 2);
}

TEST_F(Tracker, CompensationStepsAndTheirConfirmation) {
    updates(1000, 0.3);
    EXPECT_EQ(Access::frequencyCompensation(m()), 0.0f);
    EXPECT_EQ(Access::unlockedChunks(m()), 1000);
    updates(1, 0.3);  // the 1001st net out-of-tolerance update
    EXPECT_EQ(Access::frequencyCompensation(m()), 0.5f);
    EXPECT_TRUE(Access::compensationActive(m()));
    EXPECT_EQ(Access::unlockedChunks(m()), 0);
    EXPECT_EQ(Access::chunksSinceStep(m()), 0);

    updates(10'000, 0.0);  // in tolerance: not yet more than 10,000
    EXPECT_EQ(Access::frequencyCompensation(m()), 0.5f);
    updates(1, 0.0);
    EXPECT_EQ(Access::frequencyCompensation(m()), 1.0f);
    EXPECT_FALSE(Access::compensationActive(m()));
    EXPECT_EQ(Access::lockedChunks(m()), 0);
    const std::string confirmation =
        "Pilot frequency has a bigger than 2 Hz offset from 19 kHz. Compensating for a 3 Hz offset.";
    EXPECT_THAT(statusTexts(), ElementsAre(confirmation));
    // No phase-shift lines: the hold from construction was never released.
    EXPECT_THAT(rig.drainTexts(), ElementsAre(confirmation));
}

TEST_F(Tracker, ANetBalanceIsNeededForAStep) {
    updates(1000, 0.3);
    updates(1, 0.0);  // the balance falls back to 999
    updates(1, 0.3);
    EXPECT_EQ(Access::frequencyCompensation(m()), 0.0f);
    updates(1, 0.3);
    EXPECT_EQ(Access::frequencyCompensation(m()), 0.5f);
}

TEST_F(Tracker, TooFarOffIsReportedOnce) {
    Access::setFrequencyCompensation(m(), 8.0f);
    Access::setUnlockedChunks(m(), 1000);
    updates(3, 0.3);
    EXPECT_EQ(Access::frequencyCompensation(m()), 8.0f);
    EXPECT_EQ(Access::unlockedChunks(m()), 1003);
    EXPECT_THAT(statusTexts(), ElementsAre(kTooFar));
    EXPECT_THAT(rig.drainTexts(), ElementsAre(kTooFar));
}

TEST_F(Tracker, ChunkCountersStopAtTheirTop) {
    // 2^31 chunks of 10 ms are 248 days: each counter is set next to its top.
    constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();
    rig.clock.set(2 * kSecond);  // the hold from construction ends at the next chunk in tolerance

    // Locked all along, then a phase shift: still a locked stream's report.
    Access::setLockedChunks(m(), kTop - 1);
    updates(2, 0.0);
    EXPECT_EQ(Access::lockedChunks(m()), kTop);
    updates(1, -0.25);

    // No step for as long, then a step waiting for its confirmation.
    Access::setChunksSinceStep(m(), kTop - 1);
    updates(2, 0.0);
    EXPECT_EQ(Access::chunksSinceStep(m()), kTop);
    Access::setCompensationActive(m(), true);
    updates(1, 0.0);
    EXPECT_FALSE(Access::compensationActive(m()));

    // Out of tolerance at the widest limit for as long.
    Access::setFrequencyCompensation(m(), 8.0f);
    Access::setUnlockedChunks(m(), kTop - 1);
    Access::setChunksSinceStep(m(), kTop - 1);
    updates(2, 0.3);
    EXPECT_EQ(Access::unlockedChunks(m()), kTop);
    EXPECT_EQ(Access::chunksSinceStep(m()), kTop);
    updates(1, 0.0);
    EXPECT_EQ(Access::unlockedChunks(m()), kTop - 1);

    EXPECT_THAT(statusTexts(),
                ElementsAre("Pilot phase shift detected (-0.25).",
                            "Pilot frequency has a bigger than 2 Hz offset from 19 kHz. Compensating for a 2.5 Hz "
                            "offset.",
                            kTooFar));
}

TEST_F(Tracker, HoldOnPhaseShiftReportsLastsOneWholeSecond) {
    rig.clock.set(5 * kSecond);
    m().reset(1000);
    rig.clock.set(6 * kSecond - 1'000'000);  // 0.999 s later
    updates(1, 0.0);
    EXPECT_TRUE(Access::pilotResync(m()));
    updates(1, 0.3);  // held: no report
    rig.clock.set(6 * kSecond);
    updates(1, 0.3);  // out of tolerance never releases the hold
    EXPECT_TRUE(Access::pilotResync(m()));
    updates(1, 0.0);
    EXPECT_FALSE(Access::pilotResync(m()));
    updates(1, 0.3);
    // A report only goes to the status list after more than 1000 locked chunks.
    EXPECT_THAT(statusTexts(), IsEmpty());
    updates(1001, 0.0);
    updates(1, -0.25);
    EXPECT_THAT(statusTexts(), ElementsAre("Pilot phase shift detected (-0.25)."));
    EXPECT_THAT(rig.drainTexts(), ElementsAre("Pilot phase shift detected (0.3).", "Pilot phase shift detected (-0.25)."));
}

TEST_F(Tracker, ADiscontinuityRaisesTheHold) {
    rig.clock.set(7 * kSecond);
    updates(1, 0.0);
    rig.clock.set(9 * kSecond);
    updates(1, 0.0);
    ASSERT_FALSE(Access::pilotResync(m()));
    std::vector<float> out(10);
    m().trackPilot(50'000, out.data(), 10, 0.0, 50'010);  // not where the modulator expects
    EXPECT_TRUE(Access::pilotResync(m()));
}

TEST_F(Tracker, PhaseWordsOutsideOneCycleGiveNoCorrection) {
    for (double bad : {std::nan(""), -0.01, 1.01, double{INFINITY}}) {
        ModulatorRig fresh;
        MPXModulator& mod = *fresh.modulator;
        Access::setExpectedTimestamp(mod, 0);
        std::vector<float> out(100);
        mod.trackPilot(0, out.data(), 100, bad, 100);
        EXPECT_NEAR(mod.pilotPhase(), 100 * kStep - std::trunc(100 * kStep), 1e-12) << bad;
        EXPECT_EQ(Access::unlockedChunks(mod), 0) << bad;
        EXPECT_EQ(Access::lockedChunks(mod), 0) << bad;
    }
}

TEST_F(Tracker, PhasesComeFromTheSampleIndex) {
    Access::setPilotPhase(m(), 0.9);
    Access::setExpectedTimestamp(m(), 0);
    std::vector<float> out(4096);
    m().trackPilot(0, out.data(), 4096, std::nan(""), 4096);
    EXPECT_EQ(out[0], 0.9f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto v = static_cast<float>(0.9 + static_cast<double>(i) * kStep);
        ASSERT_EQ(out[i], v - std::trunc(v)) << i;
        ASSERT_GE(out[i], 0.0f);
        ASSERT_LT(out[i], 1.0f);
    }
}

TEST_F(Tracker, FollowsAnEncoderPilotOffByOneAndAHalfHertz) {
    // 10 ms packets for 30 s; the encoder sends its phase at each packet's end
    // as a 16-bit word.
    constexpr double kEncoderHz = 19'001.5;
    constexpr std::uint32_t kChunk = 1920;
    std::vector<float> out(kChunk);
    Timestamp ts = 0;
    double worst = 0.0;
    for (int chunk = 0; chunk < 3000; ++chunk) {
        const Timestamp end = ts + kChunk;
        const double encoderPhase = std::fmod(kEncoderHz * static_cast<double>(end) / 192000.0, 1.0);
        const double word = std::round(encoderPhase * 65535.0) / 65535.0;
        Access::setExpectedTimestamp(m(), ts);
        m().trackPilot(ts, out.data(), kChunk, word, end);
        double error = m().pilotPhase() - word;
        error -= std::round(error);
        worst = std::max(worst, std::abs(error));
        ts = end;
        rig.clock.set(rig.clock.nanoseconds() + 10'000'000);
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_FALSE(Access::pilotResync(m()));
    EXPECT_EQ(Access::frequencyCompensation(m()), 0.0f);
    EXPECT_THAT(rig.drainTexts(), IsEmpty());
}

}  // namespace
