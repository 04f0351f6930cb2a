// The modulator's frame step as a whole: when it runs, what it does to the
// buffers, and the composite it makes out of decoded planes, carriers and RDS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frame_driver.h"
#include "player/support/player_values.h"

namespace {

using playertest::Access;
using playertest::amplitudeAt;
using playertest::db;
using playertest::kOverflow;
using playertest::kTwoPi;
using playertest::ModulatorRig;
using playertest::render;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FrameStep : public ::testing::Test {
protected:
    static void SetUpTestSuite() { playertest::prepareTransforms(); }
};

// Fills every input buffer with `count` samples (at most the capacity).
void fillInputs(MPXModulator& m, std::uint32_t count, std::uint32_t rdsCount) {
    std::vector<float> zeros(std::size_t{5} * 16384, 0.0f);
    Access::planes(m).write(zeros.data(), 16384, count);
    for (auto* b : {&Access::pilotPhases(m), &Access::pilot19(m), &Access::pilot38(m), &Access::pilot57(m),
                    &Access::pilot38Shifted(m)}) {
        b->write(zeros.data(), count);
    }
    Access::rdsInput(m).write(zeros.data(), rdsCount);
}

int framesMade(MPXModulator& m) {
    int frames = 0;
    while (m.process(1.0f)) ++frames;
    return frames;
}

TEST_F(FrameStep, RunsOnlyOnAWholeFrameOfRdsAndCarriers) {
    struct Case {
        const char* name;
        MPXModulator::Geometry geometry;
        std::uint32_t carriers, rds;
        int frames;
        std::uint32_t left;  // in every input buffer afterwards, when frames were made
    };
    const Case cases[] = {
        {"RDS one short", MPXModulator::kNormalGeometry, 5000, 1023, 0, 0},
        {"carriers one short", MPXModulator::kNormalGeometry, 1023, 5000, 0, 0},
        {"normal, 2048", MPXModulator::kNormalGeometry, 2048, 2048, 3, 512},
        {"Quendrix+, 16,384", MPXModulator::kPlusGeometry, 16384, 16384, 2, 1024},
        {"Quendrix+, one short", MPXModulator::kPlusGeometry, 8191, 16384, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModulatorRig rig(c.geometry);
        MPXModulator& m = *rig.modulator;
        fillInputs(m, c.carriers, c.rds);
        EXPECT_EQ(framesMade(m), c.frames);
        const std::uint32_t hop = c.geometry.hop;
        if (c.frames == 0) {
            EXPECT_EQ(Access::rdsInput(m).readPosition(), 0u);
            EXPECT_EQ(Access::planes(m).readPosition(), 0u);
            EXPECT_EQ(Access::output(m).writePosition(), 0u);
        } else {
            for (auto* b : {&Access::rdsInput(m), &Access::pilotPhases(m), &Access::pilot19(m), &Access::pilot57(m),
                            &Access::pilot38Shifted(m)}) {
                EXPECT_EQ(b->available(), c.left) << b->name();
            }
            EXPECT_EQ(Access::planes(m).available(), c.left);
            EXPECT_EQ(Access::output(m).writePosition(), c.frames * hop);
            EXPECT_EQ(Access::phaseOutput(m).writePosition(), c.frames * hop);
        }
        EXPECT_THAT(rig.drainTexts(), IsEmpty());
    }
}

TEST_F(FrameStep, AFullOutputRestartsTheModulatorInsteadOfDroppingTheComposite) {
    for (const std::uint32_t unread : {15360u, 15361u}) {
        SCOPED_TRACE(unread);
        ModulatorRig rig;
        MPXModulator& m = *rig.modulator;
        Access::setExpectedTimestamp(m, 777);
        std::vector<float> zeros(16384, 0.0f);
        Access::output(m).write(zeros.data(), unread);
        Access::phaseOutput(m).write(zeros.data(), 100);
        fillInputs(m, 1024, 1024);
        m.clearStreamReset();
        const bool made = m.process(1.0f);
        if (unread == 15360) {
            EXPECT_TRUE(made);
            EXPECT_EQ(Access::output(m).available(), unread + 512);
            EXPECT_THAT(rig.drainTexts(), IsEmpty());
        } else {
            EXPECT_FALSE(made);
            EXPECT_TRUE(m.streamReset());
            EXPECT_EQ(m.outputTimestamp(), 777u);
            EXPECT_EQ(Access::output(m).available(), 0u);
            EXPECT_EQ(Access::rdsInput(m).available(), 0u);
            EXPECT_THAT(rig.drainTexts(), ElementsAre(kOverflow));
        }
    }
}

TEST_F(FrameStep, AFullPhaseOutputRestartsTheModulatorToo) {
    ModulatorRig rig(MPXModulator::kPlusGeometry);
    MPXModulator& m = *rig.modulator;
    std::vector<float> zeros(16384, 0.0f);
    Access::phaseOutput(m).write(zeros.data(), 16384 - 7679);
    fillInputs(m, 8192, 8192);
    EXPECT_FALSE(m.process(1.0f));
    EXPECT_THAT(rig.drainTexts(), ElementsAre(kOverflow));
}

// ------------------------------------------------------------- signal path

// L-only 1 kHz at A, pilot on, no RDS; one second analysed after 0.1 s.
TEST_F(FrameStep, StereoToneComesOutOnItsCarriersWithThePilot) {
    constexpr double kA = 0.5;
    for (const auto geometry : {MPXModulator::kNormalGeometry, MPXModulator::kPlusGeometry}) {
        SCOPED_TRACE(geometry.frame);
        ModulatorRig rig(geometry);
        rig.modulator->setPilotOn(true);
        const auto rendered = render(rig, 230400, [](int p, std::int64_t t) {
            return p == 0 ? static_cast<float>(kA * std::sin(kTwoPi * 1000.0 * static_cast<double>(t) / 192000.0))
                          : 0.0f;
        });
        const std::vector<float>& y = rendered.composite;
        ASSERT_GE(y.size(), 19200u + 192000u);
        const std::size_t start = 19200;

        EXPECT_NEAR(db(std::abs(amplitudeAt(y, start, 1000)) / (kA / 2)), 0.0, 0.01);
        EXPECT_NEAR(db(std::abs(amplitudeAt(y, start, 37000)) / (kA / 4)), 0.0, 0.01);
        EXPECT_NEAR(db(std::abs(amplitudeAt(y, start, 39000)) / (kA / 4)), 0.0, 0.01);
        EXPECT_LT(db(std::abs(amplitudeAt(y, start, 38000)) / kA), -100.0);
        // Images of the zero-stuffed planes around 38.4 kHz.
        EXPECT_LT(db(std::abs(amplitudeAt(y, start, 37400)) / kA), -90.0);
        EXPECT_LT(db(std::abs(amplitudeAt(y, start, 39400)) / kA), -90.0);
        const double pilot = 0.0900000036;
        EXPECT_NEAR(db(std::abs(amplitudeAt(y, start, 19000)) / pilot), 0.0, 0.001);

        // Stereo decoding with the modulator's own phases: sum and difference.
        std::vector<float> difference(y.size());
        for (std::size_t i = 0; i < y.size(); ++i) {
            difference[i] = static_cast<float>(2.0 * y[i] * std::sin(2.0 * kTwoPi * rendered.phases[i]));
        }
        const auto mono = amplitudeAt(y, start, 1000);
        const auto side = amplitudeAt(difference, start, 1000);
        const double left = std::abs(mono + side), right = std::abs(mono - side);
        EXPECT_NEAR(left, kA, kA * 1e-3);
        EXPECT_LT(db(right / left), -90.0);
    }
}

TEST_F(FrameStep, AnImpulseComesOutAtItsOwnTimestamp) {
    for (const auto geometry : {MPXModulator::kNormalGeometry, MPXModulator::kPlusGeometry}) {
        SCOPED_TRACE(geometry.frame);
        for (const std::int64_t at : {std::int64_t{20000}, std::int64_t{23005}}) {
            ModulatorRig rig(geometry);
            const auto y = render(rig, 38400, [at](int p, std::int64_t t) {
                return (p == 0 || p == 1) && t == at ? 1.0f : 0.0f;
            }).composite;
            const auto peak = std::max_element(y.begin(), y.end(), [](float a, float b) {
                return std::fabs(a) < std::fabs(b);
            });
            EXPECT_EQ(peak - y.begin(), at);
        }
    }
}

TEST_F(FrameStep, QuadPlanePassesTheBandFilterTwiceOnQuendrixPlusStreams) {
    // 16,875 Hz on the quad channel lies 16 bins into the band filter's
    // roll-off; its sideband below 38 kHz shows how often the filter ran.
    const double gain = std::pow(0.88690001, 16);
    constexpr double kQuad = 0.5;
    double level[2];
    for (const bool plus : {false, true}) {
        ModulatorRig rig(MPXModulator::kPlusGeometry);
        rig.config->plusMode = plus;
        const auto y = render(rig, 230400, [](int p, std::int64_t t) {
            return p == 2 ? static_cast<float>(kQuad * std::sin(kTwoPi * 16875.0 * static_cast<double>(t) / 192000.0))
                          : 0.0f;
        }).composite;
        level[plus] = std::abs(amplitudeAt(y, 19200, 38000 - 16875)) / (kQuad / 2);
    }
    // The frame edges spread the tone over neighbouring bins of the roll-off,
    // which weighs a few per cent; once and twice differ sevenfold.
    EXPECT_NEAR(level[0], gain, 0.06 * gain);
    EXPECT_NEAR(level[1], gain * gain, 0.06 * gain * gain);
}

TEST_F(FrameStep, DropOffCorrectionRunsOnlyForAUsableTimeConstant) {
    struct Case {
        const char* name;
        bool enabled;
        float rc;
        bool corrected;
        std::vector<std::string> log;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"switched off", false, 1.0f, false, {}},
        {"RC 0", true, 0.0f, false, {}},
        {"RC below 0", true, -1.0f, false, {}},
        {"RC not a number", true, nan, false,
         {"High tilt correction RC of nan us is outside 0 to 5 us; correction off"}},
        {"RC above the range", true, 7.0f, false,
         {"High tilt correction RC of 7 us is outside 0 to 5 us; correction off"}},
        {"RC too short for the emphasis", true, 0.2f, false,
         {"High tilt correction RC of 0.2 us is too short for 192000 Hz; correction off"}},
        {"RC 1 us", true, 1.0f, true, {}},
        {"RC 5 us", true, 5.0f, true, {}},
    };
    const auto programme = [](int p, std::int64_t t) {
        return p == 0 ? static_cast<float>(0.3 * std::sin(kTwoPi * 15000.0 * static_cast<double>(t) / 192000.0))
                      : 0.0f;
    };
    ModulatorRig plainRig;
    const auto plain = render(plainRig, 19200, programme).composite;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModulatorRig rig;
        rig.config->settings.highTiltEnabled = c.enabled;
        rig.config->settings.highTiltRc = c.rc;
        const auto y = render(rig, 19200, programme).composite;
        if (c.corrected) {
            EXPECT_NE(y, plain);
        } else {
            EXPECT_EQ(y, plain);
        }
        EXPECT_EQ(rig.drainTexts(), c.log);
    }
}

TEST_F(FrameStep, ANotANumberInAPlaneNeverLeavesTheModulator) {
    for (const auto geometry : {MPXModulator::kNormalGeometry, MPXModulator::kPlusGeometry}) {
        SCOPED_TRACE(geometry.frame);
        const std::int64_t bad = 20000;
        const auto programme = [&](bool poisoned) {
            return [poisoned, bad](int p, std::int64_t t) {
                if (poisoned && p == 0 && t == bad) return std::numeric_limits<float>::quiet_NaN();
                return p == 0 ? static_cast<float>(0.4 * std::sin(kTwoPi * 440.0 * static_cast<double>(t) / 192000.0))
                              : 0.0f;
            };
        };
        ModulatorRig cleanRig(geometry), rig(geometry);
        cleanRig.modulator->setPilotOn(true);
        rig.modulator->setPilotOn(true);
        const auto clean = render(cleanRig, 57600, programme(false)).composite;
        const auto y = render(rig, 57600, programme(true)).composite;
        ASSERT_EQ(y.size(), clean.size());
        EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return std::isfinite(v); }));
        // The frames that held the sample carry pilot alone; the rest is untouched.
        const std::int64_t n = geometry.frame, h = geometry.hop;
        const std::int64_t firstFrame = (bad - (n - 1) + h - 1) / h, lastFrame = bad / h;
        const std::int64_t from = firstFrame * h, to = lastFrame * h + n;
        std::size_t differ = 0;
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(y.size()); ++i) {
            if (i < from || i >= to) {
                ASSERT_EQ(y[i], clean[i]) << i;
            } else if (y[i] != clean[i]) {
                ++differ;
            }
        }
        EXPECT_GT(differ, 0u);
        EXPECT_THAT(rig.drainTexts(), ElementsAre("Composite frame with non-finite samples replaced"));
    }
}

}  // namespace
