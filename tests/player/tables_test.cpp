// The fixed tables of composite regeneration against their reference values:
// carrier table and its lookup, the window tables of both frame geometries,
// band masks, the composite limiter's set-up and the RDS shaping response.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "dsp/band_mask.h"
#include "dsp/carrier_table.h"
#include "player/composite_limiter.h"
#include "dsp/modulator_window_tables.h"
#include "player/rds_shaping_filter.h"
#include "runtime/instance_config.h"

namespace {

// Reference values carry eight significant digits; a float holds about seven.
void expectClose(double actual, double expected, const char* what, std::uint32_t where) {
    // The floor of 1e-22 takes over where 3e-7 of the expected value would be smaller, as for an
    // expected 0 or 1.22e-16. Without it the zeros of row 0 would have to match with no tolerance
    // at all.
    const double tolerance = std::max(std::abs(expected) * 3e-7, 1e-22);
    EXPECT_NEAR(actual, expected, tolerance) << what << " at " << where;
}

// ---------------------------------------------------------------- carriers

TEST(CarrierTable, StoredRowsMatchTheReference) {
    struct Row {
        std::uint32_t i;
        double sin19, sin38, sin57, cos38, cos57;
    };
    // Row i stands for phase i / 4096 of one 19 kHz cycle, with the other columns at two and three
    // times that angle: row 1 has sin19 = sin(2 pi / 4096) = 0.00153398. The tiny entries are
    // rounding residues of double arithmetic and are checked too. cos38 at 512 is 1.2246e-16,
    // which is sin(pi) in double and not cos(pi / 2), 6.1e-17, so the cosines agree with a sine
    // taken a quarter turn later.
    const Row rows[] = {
        {0, 0, 0, 0, 1, 1},
        {1, 0.00153398013, 0.00306795677, 0.00460192608, 0.999995291, 0.99998939},
        {512, 0.707106769, 1, 0.707106769, 1.22464685e-16, -0.707106769},
        {1024, 1, 1.22464685e-16, -1, -1, -2.44929371e-16},
        {2048, 1.22464685e-16, -2.44929371e-16, 3.67394029e-16, 1, -1},
        {4095, -0.00153398013, -0.00306795677, -0.00460192608, 0.999995291, 0.99998939},
        {4096, -2.44929371e-16, -4.89858741e-16, -7.34788059e-16, 1, 1},
    };
    auto table = std::make_unique<CarrierTable>();
    for (const Row& r : rows) {
        const CarrierRecord& got = table->records[r.i];
        expectClose(got.sin19, r.sin19, "sin19", r.i);
        expectClose(got.sin38, r.sin38, "sin38", r.i);
        expectClose(got.sin57, r.sin57, "sin57", r.i);
        expectClose(got.cos38, r.cos38, "cos38", r.i);
        expectClose(table->cos57[r.i], r.cos57, "cos57", r.i);
    }
    // The guards continue the cycle.
    EXPECT_NEAR(table->records[4097].sin19, table->records[1].sin19, 1e-7);
    EXPECT_NEAR(table->cos57[4097], table->cos57[1], 1e-7);
}

// position() turns a phase in whole turns into a table index and a fraction, and interpolate()
// mixes the entry at that index with the next one. Phases that are exact multiples of 1/4096 give
// fraction 0, so the stored values must come back unchanged.
TEST(CarrierTable, LookupByPhase) {
    auto table = std::make_unique<CarrierTable>();

    CarrierTable::Position at = CarrierTable::position(0.0f);
    CarrierRecord v = table->interpolate(at);
    EXPECT_EQ(at.index, 0u);
    EXPECT_EQ(v.sin19, 0.0f);
    EXPECT_EQ(v.sin38, 0.0f);
    EXPECT_EQ(v.sin57, 0.0f);
    EXPECT_EQ(v.cos38, 1.0f);
    EXPECT_EQ(table->interpolateCos57(at), 1.0f);

    at = CarrierTable::position(0.25f);
    v = table->interpolate(at);
    EXPECT_EQ(at.index, 1024u);
    EXPECT_EQ(at.fraction, 0.0f);
    EXPECT_EQ(v.sin19, 1.0f);
    EXPECT_EQ(v.sin57, -1.0f);
    EXPECT_EQ(v.cos38, -1.0f);
    // At a quarter turn the doubled angle is pi, whose stored sine is 1.22e-16 and not 0; cos57 is
    // -2.45e-16 there. Hence a bound of 3e-16 in place of equality.
    EXPECT_LT(std::abs(v.sin38), 3e-16f);
    EXPECT_LT(std::abs(table->interpolateCos57(at)), 3e-16f);

    // A full turn is not wrapped to index 0 but lands on entry 4096. Its upper neighbour is 4097,
    // which is why the table carries entries past the end of the cycle.
    at = CarrierTable::position(1.0f);
    v = table->interpolate(at);
    EXPECT_EQ(at.index, 4096u);
    EXPECT_LT(std::abs(v.sin19), 1e-15f);
    EXPECT_EQ(v.cos38, 1.0f);

    // Between the last entry and the guard.
    at = CarrierTable::position(0.99999f);
    // 0.99999 * 4096 is about 4095.96, so the fraction is about 0.96 and the result lies near
    // -0.00006, between entry 4095 (-0.00153) and entry 4096 (almost 0).
    EXPECT_EQ(at.index, 4095u);
    v = table->interpolate(at);
    const float f = at.fraction;
    EXPECT_EQ(v.sin19, (1.0f - f) * table->records[4095].sin19 + f * table->records[4096].sin19);
    EXPECT_LT(v.sin19, 0.0f);
    EXPECT_GT(v.sin19, table->records[4095].sin19);

    // Halfway between two entries: their mean.
    at = CarrierTable::position(100.5f / 4096.0f);
    // Dividing by 4096, a power of two, loses nothing in a float, so the fraction is exactly 0.5
    // and can be compared for equality.
    EXPECT_EQ(at.index, 100u);
    EXPECT_EQ(at.fraction, 0.5f);
    EXPECT_FLOAT_EQ(table->interpolate(at).sin38, 0.5f * (table->records[100].sin38 + table->records[101].sin38));

    // Phases from a fault upstream stay inside the table.
    EXPECT_EQ(CarrierTable::position(1.5f).index, 4096u);
    // Out-of-range phases are clamped, not wrapped: 1.5 gives 4096 rather than 2048. NaN has to be
    // caught before the conversion to an integer, which C++ leaves undefined for it.
    EXPECT_EQ(CarrierTable::position(-0.25f).index, 0u);
    EXPECT_EQ(CarrierTable::position(std::nanf("")).index, 0u);
}

// ---------------------------------------------------------------- windows

TEST(ModulatorWindowTables, TellingValuesInBothGeometries) {
    struct Row {
        std::uint32_t n;
        double a, b, t, c;
    };
    // Column t is the product a * b, and c is 1 / t limited to 100000. At n = 100, 1 / 0.0277048 =
    // 36.0949; at n = 2, 1 / 9.54e-8 would be about ten million, so the limit applies.
    const Row rows[] = {
        {0, 2.3530952e-06, 1.6519584e-04, 3.8872154e-10, 100000},
        {2, 5.8826274e-05, 1.6224398e-03, 9.5442089e-08, 100000},
        {10, 1.0373569e-03, 0.012446274, 1.2911228e-05, 77451.96},
        {100, 0.0920928, 0.3008355, 0.0277048, 36.094852},
        {255, 0.4984660, 0.9978151, 0.4973769, 2.0105476},
        {256, 0.5015340, 1.0021715, 0.5026231, 1.9895624},
        {511, 0.9999977, 1.0000024, 1.0, 1.0},
    };
    // One set of rows serves both frame lengths because the rising edge is 512 samples long in
    // each.
    for (std::uint32_t frame : {1024u, 8192u}) {
        SCOPED_TRACE(frame);
        ModulatorWindowTables w(frame);
        for (const Row& r : rows) {
            // Values quoted to 7 or 8 digits.
            const auto near = [&](double actual, double expected, const char* what) {
                EXPECT_NEAR(actual, expected, std::abs(expected) * 2e-6) << what << " at " << r.n;
            };
            near(w.analysisWindow()[r.n], r.a, "A");
            near(w.synthesisWindow()[r.n], r.b, "B");
            near(static_cast<double>(w.analysisWindow()[r.n]) * w.synthesisWindow()[r.n], r.t, "T");
            near(w.inverseCombinedWindow()[r.n], r.c, "C");
        }
        // The product only passes 1e-5 at n = 10, where it is 1.29e-5, so the ten entries before
        // it sit at the limit.
        for (std::uint32_t n = 0; n < 10; ++n) EXPECT_EQ(w.inverseCombinedWindow()[n], 100000.0f) << n;
        EXPECT_EQ(w.analysisWindow()[frame - 1], w.analysisWindow()[0]);
        EXPECT_EQ(w.analysisWindow()[frame - 512], w.analysisWindow()[511]);

        // Shifted copies of T add up to 1.
        const std::uint32_t hop = frame - 512;
        // Successive frames overlap by 512 samples, so the hop is 512 for a frame of 1024 and 7680
        // for 8192. The falling edge of one frame must complement the rising edge of the next: n =
        // 255 pairs with the mirror of n = 256, and 0.4973769 + 0.5026231 = 1. Otherwise the
        // overlap would change the level.
        EXPECT_EQ(w.hop(), hop);
        for (std::uint32_t n = 0; n < 512; ++n) {
            const double t0 = static_cast<double>(w.analysisWindow()[n]) * w.synthesisWindow()[n];
            const double t1 = static_cast<double>(w.analysisWindow()[n + hop]) * w.synthesisWindow()[n + hop];
            ASSERT_NEAR(t0 + t1, 1.0, 1e-7) << n;
        }
        // A is exactly symmetric; B only within the two computation paths.
        for (std::uint32_t n = 0; n < frame; ++n) {
            ASSERT_EQ(w.analysisWindow()[n], w.analysisWindow()[frame - 1 - n]) << n;
            ASSERT_NEAR(w.synthesisWindow()[n], w.synthesisWindow()[frame - 1 - n], 1e-5) << n;
        }
    }
}

TEST(ModulatorWindowTables, PlusGeometryIsFlatBetweenTheNormalEdges) {
    ModulatorWindowTables normal(1024);
    ModulatorWindowTables plus(8192);
    // The flat part ends at 8192 - 512 = 7680, where the falling edge starts.
    for (std::uint32_t n = 512; n < 7680; ++n) {
        ASSERT_EQ(plus.analysisWindow()[n], 1.0f) << n;
        ASSERT_EQ(plus.synthesisWindow()[n], 1.0f) << n;
        ASSERT_EQ(plus.inverseCombinedWindow()[n], 1.0f) << n;
    }
    for (std::uint32_t n = 0; n < 512; ++n) {
        for (const auto& [p, q] : {std::pair{plus.analysisWindow(), normal.analysisWindow()},
                                   std::pair{plus.synthesisWindow(), normal.synthesisWindow()},
                                   std::pair{plus.inverseCombinedWindow(), normal.inverseCombinedWindow()}}) {
            ASSERT_EQ(p[n], q[n]) << n;
            // The falling edge starts at 512 in the short frame and at 7680 in the long one, so
            // equal offsets from those points must hold identical floats.
            ASSERT_EQ(p[7680 + n], q[512 + n]) << n;
        }
    }
}

// ---------------------------------------------------------------- band masks

constexpr std::uint32_t kRate4 = 768'000;

// Both ends are inclusive. Each bin has two neighbouring gains, for the real and the imaginary
// part of the spectrum. A failed ASSERT leaves only this helper, and the calling test goes on.
void expectBins(const BandMask& m, std::uint32_t from, std::uint32_t to, float value) {
    for (std::uint32_t k = from; k <= to; ++k) {
        ASSERT_EQ(m.gains()[2 * k], value) << "bin " << k;
        ASSERT_EQ(m.gains()[2 * k + 1], value) << "bin " << k;
    }
}

// Bins are 768000 / 4096 = 187.5 Hz wide. Band edges widen outwards to whole bins: 16500 Hz is bin
// 88 exactly, while 21500 and 54500 Hz (114.67 and 290.67) become bins 114 and 291. Outside them
// the gain drops by the roll-off factor per bin, and the first value below 2^-19 is the last one
// kept.
TEST(BandMask, ProgrammeAndSidebandMasksAndTheirCombination) {
    BandMask programme(4096, 0, 16'500, 150);
    programme.update(kRate4);
    EXPECT_EQ(programme.builtForRate(), kRate4);
    EXPECT_EQ(programme.rollOffFactor(), 0.25f);
    EXPECT_EQ(programme.passBegin(), 0);
    // The three bounds count gain entries, two per bin, and fall on multiples of 8. Full gain runs
    // through entry 177, so passEnd rounds 178 down to 176; zeros start at entry 198, so zeroFrom
    // rounds up to 200. The entries in between still need a multiplication.
    EXPECT_EQ(programme.passEnd(), 176);
    EXPECT_EQ(programme.zeroFrom(), 200);
    expectBins(programme, 0, 88, 1.0f);
    EXPECT_EQ(programme.binGain(89), 0.25f);
    EXPECT_EQ(programme.binGain(98), 0x1p-20f);
    expectBins(programme, 99, 2047, 0.0f);
    EXPECT_EQ(programme.gains()[4096], 0.0f);

    BandMask sidebands(4096, 21'500, 54'500, 150);
    sidebands.update(kRate4);
    // The first full entry is 2 * 114 = 228, rounded up to 232, so that no roll-off entry falls
    // within the stated pass range.
    EXPECT_EQ(sidebands.passBegin(), 232);
    EXPECT_EQ(sidebands.passEnd(), 584);
    EXPECT_EQ(sidebands.zeroFrom(), 608);
    expectBins(sidebands, 114, 291, 1.0f);
    EXPECT_EQ(sidebands.binGain(104), 0x1p-20f);
    EXPECT_EQ(sidebands.binGain(301), 0x1p-20f);
    expectBins(sidebands, 0, 103, 0.0f);
    expectBins(sidebands, 302, 2048, 0.0f);

    programme.combine(sidebands);
    EXPECT_EQ(programme.passBegin(), 0);
    // After combining, the pass range still describes the programme band alone, whereas zeroFrom
    // moves out to the end of the sidebands. The second flat band therefore lies in the stretch
    // that is multiplied.
    EXPECT_EQ(programme.passEnd(), 176);
    EXPECT_EQ(programme.zeroFrom(), 608);
    expectBins(programme, 99, 103, 0.0f);  // 18,562.5 … 19,312.5 Hz
    for (std::uint32_t j = 0; j <= 177; ++j) ASSERT_EQ(programme.gains()[j], 1.0f) << j;
    for (std::uint32_t j = 228; j <= 583; ++j) ASSERT_EQ(programme.gains()[j], 1.0f) << j;
    EXPECT_EQ(programme.binGain(89), 0.25f);
    EXPECT_EQ(programme.binGain(113), 0.25f);
    EXPECT_EQ(sidebands.passBegin(), 232);  // the other mask is left as it was
}

TEST(BandMask, WideTransitionRollsOffGeometrically) {
    BandMask m(32768, 0, 16'500, 150);
    m.update(kRate4);
    EXPECT_FLOAT_EQ(m.rollOffFactor(), 0.6539348f);
    expectBins(m, 0, 704, 1.0f);
    EXPECT_EQ(m.binGain(705), m.rollOffFactor());
    float g = 1.0f;
    // Exact equality holds because the expected gain is a running float product; gains computed
    // with a separate power for each bin could round differently.
    for (std::uint32_t k = 705; k <= 736; ++k) {
        g *= m.rollOffFactor();
        ASSERT_EQ(m.binGain(k), g) << k;
    }
    EXPECT_NEAR(m.binGain(736), 1.2505560e-06, 1e-12);
    EXPECT_LT(m.binGain(736), 0x1p-19f);
    // The stop threshold 2^-19 is about 1.907e-6. Bin 735 is just above it at about 1.912e-6, so
    // one more step is stored in bin 736 and zeros begin at 737.
    EXPECT_GE(m.binGain(735), 0x1p-19f);
    expectBins(m, 737, 16384, 0.0f);
}

TEST(BandMask, LowerEdgeAndUpperEdgeCases) {
    // loBin = 1: no lower roll-off, bin 0 keeps full gain.
    BandMask one(1024, 200, 1000, 0);
    one.update(192'000);
    EXPECT_EQ(one.passBegin(), 8);
    EXPECT_EQ(one.binGain(0), 1.0f);

    // A lower roll-off ends one factor step below bin 0 in entry 0.
    BandMask lower(1024, 600, 1000, 0);  // binHz 187.5: loBin 3
    lower.update(192'000);
    // Going down from bin 3, bins 2 and 1 get 0.25 and 0.0625. Bin 0 is the exception in having
    // two different entries, 0.25^3 and 0.25^4.
    EXPECT_EQ(lower.gains()[1], 0.25f * 0.25f * 0.25f);
    EXPECT_EQ(lower.gains()[0], 0.25f * 0.25f * 0.25f * 0.25f);
    EXPECT_EQ(lower.binGain(2), 0.25f);
    EXPECT_EQ(lower.binGain(1), 0.25f * 0.25f);

    // Band reaching past the top: no upper roll-off, zeroFrom at N, apply still clears entry N.
    BandMask top(1024, 0, 100'000, 150);
    // The highest bin is 512, at 96 kHz, below the requested 100 kHz. The spectrum takes 1026
    // floats, and only entry 1024, the real part of that last bin, is cleared; its imaginary part
    // in entry 1025 is left alone.
    top.update(192'000);
    EXPECT_EQ(top.zeroFrom(), 1024);
    std::vector<float> s(1026, 2.0f);
    top.apply(s.data());
    EXPECT_EQ(s[1023], 2.0f);
    EXPECT_EQ(s[1024], 0.0f);
    EXPECT_EQ(s[1025], 2.0f);

    // The same rate again changes nothing.
    const std::int32_t passEnd = top.passEnd();
    top.update(192'000);
    EXPECT_EQ(top.passEnd(), passEnd);
    EXPECT_EQ(top.builtForRate(), 192'000u);
    top.update(96'000);
    EXPECT_EQ(top.builtForRate(), 96'000u);
}

TEST(BandMask, ApplyEqualsMultiplyingByTheGains) {
    BandMask m(4096, 0, 16'500, 150);
    m.update(kRate4);
    BandMask sidebands(4096, 21'500, 54'500, 150);
    sidebands.update(kRate4);
    m.combine(sidebands);
    std::vector<float> s(4098);
    // The pattern runs from -2.5 to 3.5 and never hits 0, so an entry wrongly cleared or wrongly
    // skipped shows up. Negative values times a zero gain give -0, which compares equal to 0.
    for (std::size_t j = 0; j < s.size(); ++j) s[j] = static_cast<float>(j % 7) - 3.0f + 0.5f;
    std::vector<float> expected = s;
    for (std::size_t j = 0; j <= 4096; ++j) expected[j] *= m.gains()[j];
    m.apply(s.data());
    EXPECT_EQ(s, expected);
}

// ---------------------------------------------------------------- limiter set-up

TEST(CompositeLimiter, SetUpTablesInBothGeometries) {
    // The limiters are handed a raw pointer to this configuration, which is declared first and so
    // destroyed after them.
    auto config = std::make_unique<QuendrixInstanceConfig>(QuendrixInstanceConfig::Options{.singleThreaded = true});
    for (std::uint32_t frame : {1024u, 8192u}) {
        SCOPED_TRACE(frame);
        CompositeLimiter limiter(frame);
        limiter.setUp(config.get());
        const float* shape = limiter.thresholdShape();
        const float* weights = limiter.releaseWeights();
        // The threshold shape is held at four times the frame's sample count, in line with the
        // mask's rate of 768 kHz, while the release weights have one entry per frame sample.
        const std::uint32_t over = 4 * frame;
        expectClose(shape[0], 1.4706856e-07, "thresholdShape", 0);
        expectClose(shape[over - 1], 1.4706856e-07, "thresholdShape", over - 1);
        expectClose(shape[2], 3.6767096e-06, "thresholdShape", 2);
        expectClose(shape[1023], 0.49961650, "thresholdShape", 1023);
        expectClose(shape[2047], 0.99999988, "thresholdShape", 2047);
        // The references fit weight n = 1 / shape[4n + 2]^2: for n = 0, 1 / 3.6767096e-06^2 =
        // 7.397e+10. The last weight uses entry over - 2, which mirrors entry 1 and not entry 2,
        // so the weights are not symmetric although the shape is.
        expectClose(weights[0], 7.3974383e+10, "releaseWeights", 0);
        expectClose(weights[1], 1.6188032e+09, "releaseWeights", 1);
        expectClose(weights[100], 117.34329, "releaseWeights", 100);
        expectClose(weights[255], 4.0184717, "releaseWeights", 255);
        expectClose(weights[511], 1.0000026, "releaseWeights", 511);
        expectClose(weights[frame - 1], 5.7078907e+11, "releaseWeights", frame - 1);
        for (std::uint32_t i = 0; i < over; ++i) ASSERT_EQ(shape[i], shape[over - 1 - i]) << i;

        const BandMask& mask = limiter.programmeMask();
        EXPECT_EQ(mask.builtForRate(), 768'000u);
        EXPECT_EQ(mask.passBegin(), 0);
        EXPECT_EQ(mask.passEnd(), frame == 1024 ? 176 : 1408);
        EXPECT_EQ(mask.zeroFrom(), frame == 1024 ? 608 : 4720);
        EXPECT_NE(limiter.fftWork(), nullptr);
    }

    CompositeLimiter plus(8192);
    plus.setUp(config.get());
    // These are the flat limits of the long window times four: 4 * 512 = 2048 up to 4 * 7680 - 1 =
    // 30719.
    for (std::uint32_t i = 2048; i <= 30719; ++i) ASSERT_EQ(plus.thresholdShape()[i], 1.0f) << i;
    for (std::uint32_t n = 512; n <= 7679; ++n) ASSERT_EQ(plus.releaseWeights()[n], 1.0f) << n;
    const BandMask& mask = plus.programmeMask();
    // With 32768 points a bin is 23.4375 Hz, so the programme band ends at bin 704 and the
    // sidebands span 917 to 2326. Each roll-off covers 32 bins: 705 to 736, 885 to 916 and 2327 to
    // 2358. That leaves 737 to 884 at zero, a gap around 19 kHz.
    EXPECT_FLOAT_EQ(mask.binGain(705), 0.6539348f);
    EXPECT_FLOAT_EQ(mask.binGain(916), 0.6539348f);
    EXPECT_GT(mask.binGain(736), 0.0f);
    expectBins(mask, 737, 884, 0.0f);
    EXPECT_GT(mask.binGain(885), 0.0f);
    EXPECT_GT(mask.binGain(2358), 0.0f);
    EXPECT_EQ(mask.binGain(2359), 0.0f);
    expectBins(mask, 0, 704, 1.0f);
    expectBins(mask, 917, 2326, 1.0f);
}

// ---------------------------------------------------------------- RDS shaping

TEST(RdsShapingFilter, PassesUpTo2375HzInBothGeometries) {
    struct Case {
        int order;
        std::uint32_t bins;
        double lastGain;
    };
    // Bins up to 2375 Hz count, bin 0 included. Order 10 has 187.5 Hz bins, 2375 / 187.5 = 12.67,
    // so bins 0 to 12 make 13; order 13 gives 101.33 and so 102. The last gains agree with cos(pi
    // * f / 4750): at 12 * 187.5 = 2250 Hz that is 0.0826.
    for (const Case& c : {Case{10, 13, 0.0826}, Case{13, 102, 0.0052}}) {
        SCOPED_TRACE(c.order);
        RdsShapingFilter filter(c.order, 192'000);
        const std::uint32_t n = 1u << c.order;
        EXPECT_EQ(filter.passBins(), c.bins);
        const float* s = filter.shape();
        EXPECT_EQ(s[0], 1.0f);
        EXPECT_EQ(s[1], 1.0f);
        for (std::uint32_t k = 0; k < c.bins; ++k) {
            ASSERT_GT(s[2 * k], 0.0f) << k;
            ASSERT_EQ(s[2 * k], s[2 * k + 1]) << k;
            if (k > 0) {
                ASSERT_LT(s[2 * k], s[2 * k - 2]) << k;
            }
        }
        EXPECT_NEAR(s[2 * (c.bins - 1)], c.lastGain, 5e-5);
        // A real transform of n points has n / 2 + 1 bins, hence n + 2 floats, and everything past
        // the pass bins must be exactly zero up to the last of them.
        for (std::uint32_t j = 2 * c.bins; j < n + 2; ++j) ASSERT_EQ(s[j], 0.0f) << j;
        EXPECT_NE(filter.fftWorkBuffer(), nullptr);
    }
}

}  // namespace
