// The modulator's input step and reset, its carrier lookup, and its RDS feed.

#include "player/mpx_modulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "modulator_rig.h"
#include "player/support/player_values.h"

namespace {

using playertest::Access;
using playertest::kOverflow;
using playertest::ModulatorRig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;

double frac(double x) { return x - std::trunc(x); }

// ---------------------------------------------------------------- input step

TEST(ModulatorInput, ContinuityAndPhaseOverGaps) {
    struct Case {
        const char* name;
        Timestamp expected;  // where the modulator stands before the chunk
        Timestamp ts;
        std::uint32_t count;
        std::optional<std::string> warning;
        Timestamp expectedAfter;
        double phaseAdvance;  // cycles the gap adds before the chunk
    };
    const Case cases[] = {
        {"chunk 1000 samples ahead", 0, 1000, 100,
         "Received unexpected timestamp 1000 in modulator (expected 0), resetting", 1100, 0.9583333333333333},
        {"chunk at the expected position", 5000, 5000, 100, std::nullopt, 5100, 0.0},
        {"chunk over the 32-bit wrap", kWrap - 100, kWrap - 100, 1000, std::nullopt, 900, 0.0},
        {"chunk 1000 samples behind", 7000, 6000, 0,
         "Received unexpected timestamp 6000 in modulator (expected 7000), resetting", 6000, 0.375},
        {"empty chunk", 3000, 3000, 0, std::nullopt, 3000, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModulatorRig rig;
        MPXModulator& m = *rig.modulator;
        Access::setExpectedTimestamp(m, c.expected);
        Access::setPilotPhase(m, 0.5);
        m.clearStreamReset();
        rig.input(c.ts, c.count);
        EXPECT_EQ(m.expectedTimestamp(), c.expectedAfter);
        EXPECT_EQ(m.streamReset(), c.warning.has_value());
        if (c.warning) {
            EXPECT_EQ(m.expectedRdsTimestamp(), c.ts);
        }
        // The first phase of the chunk is the running phase carried over the gap.
        const std::vector<float> phases = ModulatorRig::take(Access::pilotPhases(m));
        ASSERT_EQ(phases.size(), c.count);
        const double carried = frac(0.5 + c.phaseAdvance);
        if (c.count > 0) {
            EXPECT_FLOAT_EQ(phases[0], static_cast<float>(carried));
        } else {
            EXPECT_DOUBLE_EQ(m.pilotPhase(), carried);
        }
        std::vector<std::string> expectedLog;
        if (c.warning) expectedLog.push_back(*c.warning);
        EXPECT_EQ(rig.drainTexts(), expectedLog);
    }
}

// A new modulator takes the stream where its first chunk stands: that start
// is no fault, and only a later jump is reported.
TEST(ModulatorInput, TheFirstChunkSetsThePositionWithoutAWarning) {
    ModulatorRig rig;
    MPXModulator& m = *rig.modulator;
    rig.input(1000, 100);
    EXPECT_EQ(m.expectedRdsTimestamp(), 1000u);
    rig.input(1100, 100);
    EXPECT_EQ(m.expectedTimestamp(), 1200u);
    rig.input(5000, 100);
    EXPECT_THAT(rig.drainTexts(),
                ElementsAre("Received unexpected timestamp 5000 in modulator (expected 1200), resetting"));
}

TEST(ModulatorInput, CarriersFromThePhases) {
    ModulatorRig rig;
    MPXModulator& m = *rig.modulator;
    const CarrierTable& table = m.carriers();
    std::vector<float> c19, c38, c57, c38s;

    const float top = 1.0f - 0x1p-24f;  // the largest phase below 1
    Access::carriersFor(m, {0.0f, top}, &c19, &c38, &c57, &c38s);
    EXPECT_EQ(c19[0], table.records[0].sin19);
    EXPECT_EQ(c38s[0], table.records[0].cos38);
    const float f = top * 4096.0f - 4095.0f;
    EXPECT_GT(f, 0.99f);
    EXPECT_EQ(c19[1], (1.0f - f) * table.records[4095].sin19 + f * table.records[4096].sin19);
    EXPECT_EQ(c57[1], (1.0f - f) * table.records[4095].sin57 + f * table.records[4096].sin57);

    // Quadrature swaps the 57 kHz carrier for its cosine and nothing else.
    std::vector<float> phases;
    for (int i = 0; i < 64; ++i) phases.push_back(static_cast<float>(i) / 64.0f + 0.003f);
    std::vector<float> q19, q38, q57, q38s;
    Access::carriersFor(m, phases, &c19, &c38, &c57, &c38s);
    m.setQuadrature57(true);
    Access::carriersFor(m, phases, &q19, &q38, &q57, &q38s);
    EXPECT_EQ(q19, c19);
    EXPECT_EQ(q38, c38);
    EXPECT_EQ(q38s, c38s);
    // Linear interpolation over 4096 points is good to (6π/4096)²/8 at 57 kHz.
    for (std::size_t i = 0; i < phases.size(); ++i) {
        const double phi = phases[i];
        EXPECT_NEAR(c57[i], std::sin(6 * M_PI * phi), 3e-6) << i;
        EXPECT_NEAR(q57[i], std::cos(6 * M_PI * phi), 3e-6) << i;
        EXPECT_NEAR(c19[i], std::sin(2 * M_PI * phi), 3e-6) << i;
        EXPECT_NEAR(c38s[i], std::cos(4 * M_PI * phi), 3e-6) << i;
    }
}

TEST(ModulatorInput, QuadratureReachesThe57kHzBufferOnly) {
    ModulatorRig plain;
    ModulatorRig quad;
    quad.modulator->setQuadrature57(true);
    plain.input(0, 300, 0.0);
    quad.input(0, 300, 0.0);
    EXPECT_EQ(ModulatorRig::take(Access::pilot19(*plain.modulator)), ModulatorRig::take(Access::pilot19(*quad.modulator)));
    const std::vector<float> phases = ModulatorRig::take(Access::pilotPhases(*quad.modulator));
    const std::vector<float> p57 = ModulatorRig::take(Access::pilot57(*quad.modulator));
    ASSERT_EQ(p57.size(), 300u);
    for (std::size_t i = 0; i < p57.size(); ++i) EXPECT_NEAR(p57[i], std::cos(6 * M_PI * phases[i]), 3e-6) << i;
}

TEST(ModulatorInput, AShortWriteStopsTheWritesAndResetsBehindTheChunk) {
    struct Case {
        const char* name;
        bool planesFull;
        bool carriersFull;  // pilot57Buffer and pilot38ShiftedBuffer
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"planes short", true, true,
         {"Buffer too full: cannot write 100 samples @ MPXModulator.mpxAudioFrameInputBuffer (writing 50)", kOverflow}},
        // pilot38ShiftedBuffer is short too, but is never written.
        {"57 kHz carrier short", false, true,
         {"Buffer too full: cannot write 100 samples @ MPXModulator.pilot57Buffer (writing 50)", kOverflow}},
        {"room for everything", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModulatorRig rig;
        MPXModulator& m = *rig.modulator;
        Access::setExpectedTimestamp(m, 2000);
        const std::vector<float> filler(5 * 16334, 0.25f);
        if (c.planesFull) Access::planes(m).write(filler.data(), 16334, 16334);
        if (c.carriersFull) {
            Access::pilot57(m).write(filler.data(), 16334);
            Access::pilot38Shifted(m).write(filler.data(), 16334);
        }
        m.clearStreamReset();
        rig.input(2000, 100);
        EXPECT_EQ(m.expectedTimestamp(), 2100u);
        const bool reset = !c.log.empty();
        EXPECT_EQ(m.streamReset(), reset);
        EXPECT_EQ(Access::pilot19(m).available(), reset ? 0u : 100u);
        EXPECT_EQ(Access::planes(m).available(), reset ? 0u : 100u);
        if (reset) {
            EXPECT_EQ(m.expectedRdsTimestamp(), 2100u);
        }
        EXPECT_EQ(rig.drainTexts(), c.log);
    }
}

TEST(ModulatorInput, OversizedChunkIsRefusedAndTheModulatorRestartsBehindIt) {
    ModulatorRig rig;
    MPXModulator& m = *rig.modulator;
    rig.input(0, 100, 0.0);
    const double before = m.pilotPhase();
    m.clearStreamReset();
    rig.input(100, 4097);
    EXPECT_EQ(m.expectedTimestamp(), 4197u);
    EXPECT_EQ(m.expectedRdsTimestamp(), 4197u);
    EXPECT_TRUE(m.streamReset());
    EXPECT_EQ(Access::pilot19(m).available(), 0u);
    // The pilot runs on over the refused stretch.
    EXPECT_NEAR(m.pilotPhase(), frac(before + 4097 * 19000.0 / 192000.0), 1e-12);
    rig.input(4197, 100);  // continues silently
    EXPECT_THAT(rig.drainLog(),
                ElementsAre(qxtest::LogEntry{QuendrixLogger::kError, "Modulator chunk of 4097 samples refused (at most 4096)"}));
}

TEST(ModulatorReset, FirstFrameAfterAResetStartsFromSilence) {
    ModulatorRig rig;
    MPXModulator& m = *rig.modulator;
    // Old composite everywhere in the output storage.
    const std::vector<float> ones(16384, 1.0f);
    Access::output(m).write(ones.data(), 16384);
    ModulatorRig::take(Access::output(m));

    m.reset(0);
    EXPECT_EQ(Access::output(m).writePosition(), 0u);
    rig.input(0, 1024, 0.0);
    const std::vector<float> rds(1024, 0.0f);
    m.feedRds(rds.data(), 1024, 0, 1.0f);
    // One silent frame: its head went onto slots 0 … 511.
    const std::vector<float> out = ModulatorRig::take(Access::output(m));
    EXPECT_EQ(out, std::vector<float>(512, 0.0f));
    EXPECT_EQ(Access::phaseOutput(m).available(), 512u);
    EXPECT_THAT(rig.drainTexts(), IsEmpty());
}

TEST(ModulatorReset, EmptiesEveryBufferAndKeepsTheTables) {
    ModulatorRig rig;
    MPXModulator& m = *rig.modulator;
    rig.input(0, 700, 0.0);
    const std::vector<float> rds(300, 0.5f);
    m.feedRds(rds.data(), 300, 0, 1.0f);
    const float a100 = m.windows().analysisWindow()[100];
    rig.clock.set(123'456'789);
    m.reset(9000);
    for (auto* buffer : {&Access::rdsInput(m), &Access::pilotPhases(m), &Access::pilot19(m), &Access::pilot38(m),
                         &Access::pilot57(m), &Access::pilot38Shifted(m), &Access::output(m), &Access::phaseOutput(m)}) {
        EXPECT_EQ(buffer->writePosition(), 0u) << buffer->name();
        EXPECT_EQ(buffer->readPosition(), 0u) << buffer->name();
    }
    EXPECT_EQ(Access::planes(m).writePosition(), 0u);
    EXPECT_EQ(m.expectedRdsTimestamp(), 9000u);
    EXPECT_EQ(m.outputTimestamp(), 9000u);
    EXPECT_EQ(m.expectedTimestamp(), 700u);
    EXPECT_TRUE(m.streamReset());
    EXPECT_TRUE(Access::pilotResync(m));
    EXPECT_EQ(m.windows().analysisWindow()[100], a100);
}

TEST(ModulatorPilotLevel, IgnoresLevelsThatCannotBeRight) {
    ModulatorRig rig;
    MPXModulator& m = *rig.modulator;
    EXPECT_FLOAT_EQ(m.pilotLevel(), 0.09f);
    for (float bad : {-0.1f, std::nanf(""), INFINITY}) {
        m.setPilotLevel(bad);
        EXPECT_FLOAT_EQ(m.pilotLevel(), 0.09f) << bad;
    }
    m.setPilotLevel(0.0f);
    EXPECT_EQ(m.pilotLevel(), 0.0f);
    m.setPilotLevel(0.18f);
    EXPECT_EQ(m.pilotLevel(), 0.18f);
}

// ---------------------------------------------------------------- RDS feed

TEST(ModulatorRdsFeed, PlacesBlocksAgainstTheExpectedPosition) {
    constexpr Timestamp kInputExpected = 777;  // where a reset puts the RDS input
    struct Case {
        const char* name;
        bool plus;
        Timestamp expected;
        Timestamp ts;
        std::uint32_t count;
        std::uint32_t prefill;  // RDS samples already waiting
        bool hold;
        std::vector<std::string> log;
        Timestamp expectedAfter;
        std::uint32_t waitingAfter;
    };
    const std::string full = "Buffer too full: cannot write ";
    const Case cases[] = {
        {"on time", false, 1000, 1000, 100, 0, false, {}, 1100, 100},
        {"empty block on time", false, 1000, 1000, 0, 0, false, {}, 1000, 0},
        {"one sample late", false, 1000, 999, 100, 0, false, {"Skipping RDS block 999, expected 1000"}, 1000, 0},
        {"gap of 100", false, 1000, 1100, 50, 0, false,
         {"Priming RDS block 1100, expected 1000, priming 100 samples"}, 1150, 150},
        {"gap of 1", false, 1000, 1001, 10, 0, false, {"Priming RDS block 1001, expected 1000, priming 1 samples"},
         1011, 11},
        {"late, held", false, 1000, 999, 100, 0, true, {}, 1000, 0},
        {"gap, held", false, 1000, 1100, 50, 0, true, {}, 1150, 150},
        {"gap over the wrap", false, kWrap - 100, 50, 10, 0, false,
         {"Priming RDS block 50, expected 4294967196, priming 150 samples"}, 60, 160},
        {"late over the wrap", false, 100, kWrap - 100, 10, 0, false,
         {"Skipping RDS block 4294967196, expected 100"}, 100, 0},
        // More than the RDS input holds: no zeros, a restart instead.
        {"far ahead", false, 0, 2'000'000, 10, 0, false,
         {"Priming RDS block 2000000, expected 0, priming 2000000 samples", kOverflow}, kInputExpected, 0},
        {"just within the order window", false, 0, 1'728'000, 10, 0, false,
         {"Priming RDS block 1728000, expected 0, priming 1728000 samples", kOverflow}, kInputExpected, 0},
        {"gap the RDS input can still hold", false, 1000, 17'383, 10, 0, false,
         {"Priming RDS block 17383, expected 1000, priming 16383 samples",
          "Buffer too full: cannot write 10 samples @ MPXModulator.rdsInputBuffer (writing 1)", kOverflow},
         kInputExpected, 0},
        {"far behind", false, 2'000'000, 5, 10, 0, false, {"Skipping RDS block 5, expected 2000000"}, 2'000'000, 0},
        {"far past the wrap", false, 4'000'000'000, 100, 10, 0, false,
         {"Skipping RDS block 100, expected 4000000000"}, 4'000'000'000, 0},
        // The zero chunks show in the buffer's own complaint once it is full;
        // the writes refused after it within the second are left out.
        {"gap of 2113, normal", false, 1000, 3113, 10, 15284, false,
         {"Priming RDS block 3113, expected 1000, priming 2113 samples",
          full + "1056 samples @ MPXModulator.rdsInputBuffer (writing 44)", kOverflow},
         kInputExpected, 0},
        {"gap of 2113, Quendrix+", true, 1000, 3113, 10, 15284, false,
         {"Priming RDS block 3113, expected 1000, priming 2113 samples",
          full + "2113 samples @ MPXModulator.rdsInputBuffer (writing 1100)", kOverflow},
         kInputExpected, 0},
        {"block that does not fit", false, 1000, 1000, 1000, 16000, false,
         {full + "1000 samples @ MPXModulator.rdsInputBuffer (writing 384)", kOverflow}, kInputExpected, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModulatorRig rig(c.plus ? MPXModulator::kPlusGeometry : MPXModulator::kNormalGeometry);
        MPXModulator& m = *rig.modulator;
        Access::setExpectedTimestamp(m, kInputExpected);
        m.reset(c.expected);
        const std::vector<float> filler(16384, 0.0f);
        Access::rdsInput(m).write(filler.data(), c.prefill);
        m.setHoldAfterModeChange(c.hold);
        const std::vector<float> block(std::max<std::uint32_t>(c.count, 1), 0.25f);
        m.feedRds(block.data(), c.count, c.ts, 1.0f);
        EXPECT_EQ(m.expectedRdsTimestamp(), c.expectedAfter);
        EXPECT_EQ(Access::rdsInput(m).available(), c.waitingAfter);
        EXPECT_EQ(rig.drainTexts(), c.log);
    }
}

TEST(ModulatorRdsFeed, BlocksAndPrimedZerosLineUpSampleForSample) {
    ModulatorRig rig;
    MPXModulator& m = *rig.modulator;
    m.reset(1000);
    const std::vector<float> a(100, 1.0f);
    const std::vector<float> b(50, 2.0f);
    m.feedRds(a.data(), 100, 1000, 1.0f);
    m.feedRds(b.data(), 50, 1130, 1.0f);  // 30 zeros in between
    const std::vector<float> got = ModulatorRig::take(Access::rdsInput(m));
    std::vector<float> want(a);
    want.insert(want.end(), 30, 0.0f);
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(got, want);
}

}  // namespace
