/*
 * Checks the double-precision decoder from the state that a reset seeds, through prediction
 * windows, dequantisation and quad steps, up to whole streams. A fixture owns the decoder, the
 * context and the stream state, and the order is fixed: the reset and configuration come first,
 * then a block is decoded, then the step adaptation uses that block's sum of squares and count.
 * Histories and steps live in the stream state while the bit reservoir lives in the context, so
 * tests alter them directly to reach a particular case. Most expected values are compared exactly,
 * which makes the order of operations and the float casts in the expected expressions part of the
 * check.
 */
#include "codec/double_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/adaptive_post_filter.h"
#include "codec/double_predictor.h"
#include "codec/histogram_decoder.h"
#include "codec/taper_table.h"
#include "codec/tree_decoder.h"
#include "codec/v012_test_support.h"

namespace {

using codectest::TestInstance;
using v012test::bitsOf;

using codectest::seedArea;
using v012test::kStride;

struct DoubleFixture : v012test::DecoderFixture<DoubleDecoder> {
    // With the energy at 1.0 the step equals the multiplier, so a test can name the step it wants.
    // Call it after start(), because the reset writes both fields again.
    void setSteps(double step0, double step1) {
        for (int c = 0; c < 2; ++c) {
            stream->steps[c].energy = 1.0;
            stream->steps[c].stepMultiplier = c == 0 ? step0 : step1;
        }
    }
};

TEST(DoubleDecoderReset, SeedsHistoriesAndSteps) {
    DoubleFixture f;
    auto area = seedArea(0, 51, 102);
    // Channel 1's seeds begin 18 bytes into the area and get distinct values, so that swapped or
    // shifted seeds show up. Byte 8 becomes (8 - 128) / 128 = -0.9375 and byte 248 becomes 0.9375.
    for (int k = 0; k < 16; ++k) area[18 + k] = static_cast<std::uint8_t>(k * 16 + 8);
    // Leftovers are planted beyond the seeded samples, in the reservoir and in a coefficient. The
    // checks below find them only if the reset clears more than it seeds.
    f.stream->histories[0].samples[100] = 5.0;
    f.stream->histories[2].samples[40] = 5.0;
    f.context->bitReservoir = 99;
    f.decoder->channelPredictors[0].coefficients[15][3] = 1.0;
    f.start(area, 320);

    for (int c = 0; c < 2; ++c) {
        const DoubleChannelHistory& h = f.stream->histories[c];
        EXPECT_EQ(h.writeIndex, 16u);
        EXPECT_EQ(h.count, 16u);
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(h.samples[k], c == 0 ? -1.0 : (k * 16 + 8 - 128) / 128.0);
        }
        for (int k = 16; k < 128; ++k) EXPECT_EQ(h.samples[k], 0.0);
        // Level byte 51 is 0.2 of full scale, giving an energy of 0.04, and multiplier byte 102 is
        // 0.4, giving 2 * 0.16 = 0.32. The parentheses keep the rounding that the exact comparison
        // expects.
        EXPECT_EQ(f.stream->steps[c].energy, (51 / 255.0) * (51 / 255.0));
        EXPECT_EQ(f.stream->steps[c].stepMultiplier, 2.0 * ((102 / 255.0) * (102 / 255.0)));
    }
    // The quad history has no seeds in the area. It starts with six zeros that count as samples,
    // so its index and count are 6 and not 0.
    const DoubleChannelHistory& quad = f.stream->histories[2];
    EXPECT_EQ(quad.writeIndex, 6u);
    EXPECT_EQ(quad.count, 6u);
    EXPECT_EQ(quad.samples[40], 0.0);
    EXPECT_EQ(f.decoder->channelPredictors[0].coefficients[15][3], 0.0);
    EXPECT_EQ(f.context->bitReservoir, 0);
    EXPECT_TRUE(codectest::contains(f.instance.drainTexts(1), "Decoder state reset"));
}

TEST(DoubleDecoderReset, Configuration) {
    struct Case {
        std::uint32_t bitrate, clamped;
        std::int32_t table;
        std::uint32_t width;
    };
    // Bitrates are limited to 320..576, so 0 and 200 behave as 320 and 700 as 576. In these cases
    // the returned width is the table index plus 5, for example table 2 and width 7.
    const Case cases[] = {{700, 576, 5, 10}, {200, 320, 2, 7}, {0, 320, 2, 7}, {448, 448, 4, 9}, {400, 400, 3, 8}};
    for (const Case& c : cases) {
        DoubleFixture f;
        // The level mode and a quantizer floor start with wrong values, so the checks prove that
        // configure() writes them and does not merely leave defaults in place.
        f.context->levelMode = 1;
        f.decoder->channelQuantizers[1]->floor = 0.5;
        EXPECT_EQ(f.decoder->configure(c.bitrate, f.context.get(), f.stream.get()), c.width);
        EXPECT_EQ(f.context->bitrate, c.clamped);
        EXPECT_EQ(f.context->levelMode, 0);
        EXPECT_EQ(f.stream->steps[0].tableIndex, c.table);
        EXPECT_EQ(f.stream->steps[1].tableIndex, c.table);
        // The quad stays on table 0 at each of these bitrates; just the two channels change
        // tables.
        EXPECT_EQ(f.stream->steps[2].tableIndex, 0);
        EXPECT_EQ(f.decoder->channelQuantizers[1]->floor, 0x1p-15);
    }
}

TEST(DoublePredictor, TaperRows) {
    struct Case {
        std::uint32_t n, channelRow, quadRow;
    };
    // A partly filled window uses row n / 2: 21 samples give row 10 in both columns. Channels do
    // so from 16 to 31 samples and use row 16 otherwise. The quad does so from 6 samples on, is
    // capped at row 11, and also uses row 11 below 6. The pairs 5/6, 15/16, 21/22 and 31/32 sit on
    // or next to the points where a row changes.
    const Case cases[] = {{0, 16, 11},  {5, 16, 11},  {6, 16, 3},   {7, 16, 3},    {8, 16, 4},   {15, 16, 7},
                          {16, 8, 8},   {17, 8, 8},   {21, 10, 10}, {22, 11, 11},  {31, 15, 11}, {32, 16, 11},
                          {64, 16, 11}, {128, 16, 11}};
    for (const Case& c : cases) {
        EXPECT_EQ(doubleChannelTaperRow(c.n), c.channelRow) << c.n;
        EXPECT_EQ(doubleQuadTaperRow(c.n), c.quadRow) << c.n;
    }
}

TEST(DoublePredictor, WindowsAsTheyGrowAndShrink) {
    const TaperTable<double>& taper = doubleTaperTable();
    auto predictor = std::make_unique<DoubleChannelPredictor>();
    auto history = std::make_unique<DoubleChannelHistory>();
    // Each sample has a different nonzero value, so a window entry identifies the ring slot it
    // came from.
    for (int k = 0; k < 128; ++k) history->samples[k] = 0.01 * (k + 1);

    // After a reset: the 16 seeds get the complete 16-point window (row 8).
    history->writeIndex = 16;
    history->count = 16;
    predictor->update(*history);
    // The pointer is taken once and read again after later updates, so these checks rely on the
    // window being rebuilt in the same storage.
    const double* w = predictor->windowEntry(0);
    // The window is aligned to its end: the newest sample is at 127, and 16 samples fill 112..127
    // with zeros before them.
    for (int i = 0; i < 112; ++i) ASSERT_EQ(w[i], 0.0) << i;
    for (int k = 0; k < 16; ++k) {
        // A row holds the rising weights from index 0 and the falling weights up to index 31. For
        // row 8 the falling half is therefore 24..31, which is 16 + k for k from 8 to 15.
        const double factor = k < 8 ? taper[8][k] : taper[8][16 + k];
        EXPECT_EQ(w[112 + k], history->samples[k] * factor) << k;
    }
    // Seventeen samples: eight rising, one at weight 1, eight falling.
    history->writeIndex = 17;
    history->count = 17;
    predictor->update(*history);
    // Seventeen samples start at 128 - 17 = 111, which puts the middle sample, number 8, at 119.
    EXPECT_EQ(w[111], history->samples[0] * taper[8][0]);
    EXPECT_EQ(w[119], history->samples[8]);
    EXPECT_EQ(w[127], history->samples[16] * taper[8][31]);

    // A full window wherever the ring stands: the 128 newest samples in age order.
    history->writeIndex = 37;
    history->count = 1000;
    predictor->update(*history);
    EXPECT_EQ(w[0], history->samples[37] * taper[16][0]);
    EXPECT_EQ(w[64], history->samples[(37 + 64) & 127]);
    EXPECT_EQ(w[127], history->samples[36] * taper[16][31]);

    // A count wrapped below 16: row 16, both passes on the few samples, the
    // trailing guards untouched.
    history->writeIndex = 5;
    history->count = 5;
    predictor->update(*history);
    // The five samples occupy 123..127. The rising pass multiplies them by weights 0..4 and the
    // falling pass by weights 27..31, so each sample carries both factors.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(w[123 + k], history->samples[k] * taper[16][k] * taper[16][27 + k]);
    for (int i = 128; i < 152; ++i) EXPECT_EQ(w[i], 0.0);
    // An empty history must still yield defined coefficients, and zeros left over from nothing
    // rather than those of the previous update.
    history->count = 0;
    predictor->update(*history);
    for (int j = 1; j <= 15; ++j) EXPECT_EQ(predictor->coefficients[15][j], 0.0);

    // Seeds that are all zero give a zero predictor.
    auto silent = std::make_unique<DoubleChannelHistory>();
    silent->writeIndex = silent->count = 16;
    predictor->update(*silent);
    // The comparison with 0.0 would also fail on NaN, so it covers a division by the zero energy
    // of a silent window.
    for (int j = 1; j <= 15; ++j) EXPECT_EQ(predictor->coefficients[15][j], 0.0);
    EXPECT_EQ(predictor->predict(*silent), 0.0);

    // The quad predictor after a reset: six zeros, zero coefficients.
    auto quad = std::make_unique<DoubleQuadPredictor>();
    silent->writeIndex = silent->count = 6;
    quad->update(*silent);
    for (int j = 1; j <= 5; ++j) EXPECT_EQ(quad->coefficients[5][j], 0.0);
}

TEST(DoubleDecoderChannel, Dequantisation) {
    struct Case {
        std::int32_t code;
        bool levelled;  // beyond the knee of table 2 (13)
    };
    // The codes lie on both sides of the knee, with both signs. 127 is the last level and 4000
    // lies past it, so it has to be limited to 127 before the table is read.
    const Case cases[] = {{0, false}, {13, false}, {-13, false}, {14, true}, {-14, true}, {127, true}, {4000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        DoubleFixture f;
        f.start(seedArea(128, 0, 0), 320);  // zero history, table 2
        // Zero history makes the prediction 0, so the output is just the dequantised value times
        // the step of 0.25.
        f.setSteps(0.25, 0.25);
        const std::int32_t code = c.code;
        float out = 0.0f;
        f.decoder->decodeChannel(0, &code, 1, &out, f.stream.get());
        const double* levels = f.decoder->channelQuantizers[0]->tables[2].levels;
        const std::int32_t m = std::min(std::abs(code), 127);
        const double value = c.levelled ? (code < 0 ? -levels[m] : levels[m]) : static_cast<double>(code);
        EXPECT_EQ(out, static_cast<float>(value * 0.25));
        // Up to the knee the interval is one step. Beyond it, it is the distance to the next lower
        // level times the step, with that lower level rounded to float first; leaving out the cast
        // could change the last bits.
        const double interval = c.levelled ? (levels[m] - static_cast<double>(static_cast<float>(levels[m - 1]))) * 0.25 : 0.25;
        EXPECT_EQ(f.decoder->intervalsOf(0)[0], interval);
        // The new energy is a tenth of the squared residual plus nine tenths of the old energy,
        // which was 1.0. Code 13 gives a residual of 3.25, so 1.05625 + 0.9 = 1.95625. The
        // grouping matters for the exact comparison.
        EXPECT_EQ(f.stream->steps[0].energy, (0.1 * (value * 0.25)) * (value * 0.25) + 0.9);
        EXPECT_EQ(f.stream->histories[0].count, 17u);
    }
    {
        // Energy 0: the step is the floor.
        DoubleFixture f;
        f.start(seedArea(128, 0, 255), 320);
        const std::int32_t code = 1;
        float out = 0.0f;
        f.decoder->decodeChannel(1, &code, 1, &out, f.stream.get());
        // The multiplier is 2 here, but an energy of 0 would make the step 0. The floor of 2^-15
        // takes over, and code 1 then gives a sample of exactly that size.
        EXPECT_EQ(f.decoder->intervalsOf(1)[0], 0x1p-15);
        EXPECT_EQ(out, static_cast<float>(0x1p-15));
    }
    {
        // A prediction beyond 1.5 is clamped; the sample itself is not.
        DoubleFixture f;
        f.start(seedArea(128, 0, 0), 320);
        DoubleChannelHistory& h = f.stream->histories[0];
        // A steady ramp up to 3.81 drives the next prediction past the limit. Index 0 with a full
        // count makes slot 0 the oldest sample and the one that gets overwritten.
        for (int k = 0; k < 128; ++k) h.samples[k] = 0.03 * k;
        h.writeIndex = 0;
        h.count = 128;
        f.setSteps(0.5, 0.5);
        const std::int32_t code = 1;
        float out = 0.0f;
        f.decoder->decodeChannel(0, &code, 1, &out, f.stream.get());
        // The clamped prediction of 1.5 plus one step of 0.5 gives 2.0. The history must keep the
        // same unclamped value, since later predictions are made from it.
        EXPECT_EQ(out, 2.0f);
        EXPECT_EQ(h.samples[0], 2.0);
    }
}

TEST(DoubleDecoderBlock, QuadSteps) {
    struct Case {
        double step0, step1, quadStep;
        std::int32_t quadCode;
    };
    // The constant is a float widened to double, not the double 1.4142. The assertion pins that
    // value, because the quad step is compared exactly.
    const double divisor = static_cast<double>(1.4142f);
    ASSERT_EQ(divisor, 1.414199948310852);
    // The quad step is the larger channel step divided by the constant, with 0.02 as its lower
    // limit. Steps 0.1 and 0.05 give about 0.0707 in either order, while 0.02 gives about 0.0141
    // and is raised to 0.02.
    const Case cases[] = {{0.1, 0.05, 0.1 / divisor, 1}, {0.05, 0.1, 0.1 / divisor, -3}, {0.01, 0.01, 0.02, 4},
                          {0.01, 0.02, 0.02, -4}, {0.01, 0.01, 0.02, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quadCode);
        DoubleFixture f;
        f.start(seedArea(128, 0, 0), 320);
        f.setSteps(c.step0, c.step1);
        f.decode({0}, {0}, {c.quadCode});
        // Channel codes of 0 make each interval equal to its channel's step, so planes 3 and 4
        // show the inputs from which the quad step is derived.
        EXPECT_EQ(f.at(3, 0), static_cast<float>(c.step0));
        EXPECT_EQ(f.at(4, 0), static_cast<float>(c.step1));
        // The first quad prediction after a reset is 0; table 0 has its knee at 3
        // and 32 levels.
        const double* levels = f.decoder->quadQuantizer.tables[0].levels;
        // Code 40 is beyond the 32 levels and is limited to index 31.
        const std::int32_t m = std::min(std::abs(c.quadCode), 31);
        const double value = m <= 3 ? c.quadCode : (c.quadCode < 0 ? -levels[m] : levels[m]);
        EXPECT_EQ(f.at(2, 0), static_cast<float>(value * c.quadStep));
        // One sample in each of the two channels is counted; the quad sample is not.
        EXPECT_EQ(f.count, 2u);
    }
}

TEST(DoubleDecoderBlock, SilenceAndEmptyJobs) {
    DoubleFixture f;
    f.start(seedArea(128, 0, 0), 448);
    std::vector<std::int32_t> zeros(2048, 0);
    f.decode(zeros, zeros, zeros);
    for (std::size_t i = 0; i < 2048; ++i) {
        ASSERT_EQ(f.at(0, i), 0.0f);
        ASSERT_EQ(f.at(1, i), 0.0f);
        ASSERT_EQ(f.at(2, i), 0.0f);
        ASSERT_EQ(f.at(3, i), static_cast<float>(0x1p-15));
        ASSERT_EQ(f.at(4, i), static_cast<float>(0x1p-15));
    }
    EXPECT_EQ(f.count, 4096u);
    // 2048 is a multiple of both ring sizes, 128 and 64, so the indices return to 16 and 6. The
    // count keeps growing instead of wrapping with the ring.
    EXPECT_EQ(f.stream->histories[0].writeIndex, (16u + 2048u) % 128u);
    EXPECT_EQ(f.stream->histories[2].writeIndex, (6u + 2048u) % 64u);
    EXPECT_EQ(f.stream->histories[2].count, 6u + 2048u);

    // The planes are refilled with the marker value, so that a write made by the empty block would
    // be visible.
    f.planes.assign(f.planes.size(), -7.0f);
    f.decode({}, {}, {});
    EXPECT_EQ(f.sumSquares, 0.0f);
    EXPECT_EQ(f.count, 0u);
    EXPECT_EQ(f.at(0, 0), -7.0f);
    EXPECT_TRUE(f.instance.waitForLog("Running decoder worker: 0 samples to decode"));
}

TEST(DoubleDecoderRate, PowersOfTwo) {
    struct Case {
        double z, expected;
    };
    // An expected value of 0 marks the inexact case, since a power of two is never 0. Whole
    // exponents have to be exact, whereas 0.5 is compared with the square root of 2 within a
    // tolerance.
    const Case exact[] = {{0, 1}, {1, 2}, {-1, 0.5}, {3, 8}, {-2, 0.25}, {64, 0x1p64}, {-64, 0x1p-64}, {0.5, 0}};
    for (const Case& c : exact) {
        if (c.expected != 0) {
            EXPECT_EQ(pow2Double(c.z), c.expected) << c.z;
        } else {
            EXPECT_NEAR(pow2Double(c.z), std::sqrt(2.0), 1e-6);
        }
    }
    EXPECT_NEAR(pow2Double(0.8591), 1.8139, 1e-4);
    EXPECT_NEAR(pow2Double(-0.3), std::exp2(-0.3), 2e-5);  // linear between table entries
}

TEST(DoubleDecoderRate, StepAdaptationByVersion) {
    struct Case {
        std::int32_t version;
        std::int32_t reservoir;
        double factor;
    };
    // 10,625 us at 320 kbit/s (a budget of 3400 bits), 510 bytes, 816 values.
    const Case cases[] = {{1, -680, 3.1748}, {2, -680, 1.8139}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        DoubleFixture f;
        f.start(seedArea(128, 100, 100), 320, c.version);
        const double before = f.stream->steps[0].stepMultiplier;
        f.decoder->adaptStep(10625, 510, 816, 1.0f, 816, f.context.get(), f.stream.get());
        EXPECT_EQ(f.context->bitReservoir, c.reservoir);
        EXPECT_NEAR(f.stream->steps[0].stepMultiplier / before, c.factor, 1e-4);
        // Both channels began with equal energies and multipliers, so one factor must leave them
        // equal.
        EXPECT_EQ(f.stream->steps[1].stepMultiplier, f.stream->steps[0].stepMultiplier);
    }
    {
        // Silence: a shrinking factor leaves a channel at its floor alone, the
        // other channel follows it.
        DoubleFixture f;
        f.start(seedArea(128, 0, 100), 320);
        // Level byte 0 puts both channels at the floor; raising this energy lifts channel 1 off
        // it, so just one of them can shrink.
        f.stream->steps[1].energy = 1.0;
        const double m0 = f.stream->steps[0].stepMultiplier;
        const double m1 = f.stream->steps[1].stepMultiplier;
        // 300 bytes are 2400 bits, 1000 below the budget of 3400, which asks for smaller steps.
        // One call may reduce the multiplier to no less than three quarters.
        f.decoder->adaptStep(10625, 300, 816, 0.0f, 816, f.context.get(), f.stream.get());
        EXPECT_EQ(f.stream->steps[0].stepMultiplier, m0);
        EXPECT_LT(f.stream->steps[1].stepMultiplier, m1);
        EXPECT_GE(f.stream->steps[1].stepMultiplier, 0.75 * m1);
    }
    {
        // No values: nothing to measure; absurd packets keep everything finite.
        DoubleFixture f;
        f.start(seedArea(128, 100, 100), 320);
        const double m0 = f.stream->steps[0].stepMultiplier;
        f.decoder->adaptStep(10625, 510, 0, 1.0f, 0, f.context.get(), f.stream.get());
        EXPECT_EQ(f.stream->steps[0].stepMultiplier, m0);
        // 26 us at 320 kbit/s allow about 8 bits, against 32832 in 4104 bytes. Repeating this
        // pushes the multiplier up until it stops at its maximum.
        for (int i = 0; i < 50; ++i) f.decoder->adaptStep(26, 4104, 2, 1.0f, 2, f.context.get(), f.stream.get());
        EXPECT_EQ(f.stream->steps[0].stepMultiplier, DoubleDecoder::kMaxStepMultiplier);
        // Codes far past the last level at the largest multiplier are the extreme input for a
        // block, and all five planes must stay finite.
        std::vector<std::int32_t> big(64, 4000);
        f.decode(big, big, big);
        for (int p = 0; p < 5; ++p) {
            for (int i = 0; i < 64; ++i) ASSERT_TRUE(std::isfinite(f.at(p, i))) << p << " " << i;
        }
    }
}

// Streams of the closed-loop test encoder decode to the encoder's own
// reconstruction, bit for bit, and follow the signal.
TEST(DoubleDecoderBlock, RoundTripWithTheTestEncoder) {
    struct Case {
        std::int32_t version;
        std::uint32_t bitrate;
        bool split, noQuad;
    };
    // The cases cover both versions and, for version 2, a split stream and one without a quad. The
    // split and quad flags must be the same for the encoder and the entropy decoder.
    const Case cases[] = {{1, 320, false, false}, {2, 448, false, false}, {2, 576, true, false}, {2, 320, false, true}};
    constexpr std::uint32_t kDuration = 1000;
    // Each packet holds 1000 / 5 = 200 samples per channel.
    constexpr std::uint32_t m = kDuration / 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << c.version << " at " << c.bitrate);
        const auto encoded = v012test::encode(c.version, static_cast<int>(c.bitrate), 4, kDuration, c.split, c.noQuad);
        ASSERT_EQ(encoded.packets.size(), 4u);
        DoubleFixture f;
        f.context->streamVersion = c.version;
        f.decoder->resetState(encoded.seeds.data(), f.context.get(), f.stream.get());
        TreeDecoder tree(&f.instance.config);
        // The tree decoder needs the escape width for this bitrate before it reads its first
        // packet, so configure() runs ahead of the packet loop.
        tree.escapeWidth = f.decoder->configure(c.bitrate, f.context.get(), f.stream.get());
        HistogramDecoder histogram(&f.instance.config);
        // The filters carry state from one packet to the next, as the decoder's own do, so they
        // are created once per stream and not once per packet.
        AdaptivePostFilter filters[2] = {};
        v012test::SnrMeter snr;
        for (const auto& packet : encoded.packets) {
            const auto r = v012test::entropyDecode(c.version, packet.payload, m, c.split, c.noQuad, histogram, tree,
                                                   f.context->bitrate);
            ASSERT_TRUE(r.complete);
            // Both figures start from 0 for each packet, so that the adaptation below works on
            // this packet alone.
            f.sumSquares = 0.0f;
            f.count = 0;
            f.decoder->decodeBlock(ResidualSymbols{r.channel0(), r.channel1(), r.quad.data()},
                                   PlaneSet{f.planes.data(), kStride}, m, &f.sumSquares, &f.count, f.context.get(),
                                   f.stream.get());
            float expected[2][m];
            for (std::uint32_t i = 0; i < m; ++i) {
                // The encoder's reconstruction is taken before post-filtering, while planes 0 and
                // 1 come out filtered. Converting to float and filtering here makes the two
                // comparable; the quad and the intervals are compared without a filter.
                expected[0][i] = static_cast<float>(packet.x0[i]);
                expected[1][i] = static_cast<float>(packet.x1[i]);
            }
            filters[0].process(expected[0], m);
            filters[1].process(expected[1], m);
            for (std::uint32_t i = 0; i < m; ++i) {
                ASSERT_EQ(f.at(0, i), expected[0][i]) << i;
                ASSERT_EQ(f.at(1, i), expected[1][i]) << i;
                ASSERT_EQ(f.at(2, i), static_cast<float>(packet.xq[i])) << i;
                ASSERT_EQ(f.at(3, i), static_cast<float>(packet.i0[i])) << i;
                ASSERT_EQ(f.at(4, i), static_cast<float>(packet.i1[i])) << i;
            }
            // The adaptation has to follow the decoding, whose sum and count it uses, and it sets
            // the steps for the next packet. 200 * 5 ticks at 192 kHz are 5208 us after
            // truncation. The packet size is the payload plus 8 bytes; a different size would move
            // the reservoir away from the encoder's.
            f.decoder->adaptStep(m * 5 * 1'000'000ull / 192'000, 8 + static_cast<std::uint32_t>(packet.payload.size()),
                                 2 * m, f.sumSquares, f.count, f.context.get(), f.stream.get());
            for (int ch = 0; ch < 2; ++ch) {
                // Comparing bit patterns also tells 0.0 from -0.0, which a plain comparison would
                // accept. A difference in the last bit here would spread into the following
                // packets.
                EXPECT_EQ(bitsOf(f.stream->steps[ch].energy), bitsOf(packet.energy[ch]));
                EXPECT_EQ(bitsOf(f.stream->steps[ch].stepMultiplier), bitsOf(packet.multiplier[ch]));
            }
            EXPECT_EQ(f.context->bitReservoir, packet.reservoir);
            snr.add(f.planes.data(), packet.t0, m);
            snr.add(f.planes.data() + kStride, packet.t1, m);
            // Without a quad in the stream there is nothing to follow the quad signal, so it would
            // only distort the ratio.
            if (!c.noQuad) snr.add(f.planes.data() + 2 * kStride, packet.tq, m);
        }
        // Exact agreement alone would also hold if encoder and decoder shared the same mistake.
        // The ratio to the input signal shows that the result really follows it.
        EXPECT_GT(snr.db(), 25.0);
        std::printf("version %d at %u kbit/s%s%s: %.1f dB\n", c.version, c.bitrate, c.split ? ", split" : "",
                    c.noQuad ? ", no quad" : "", snr.db());
    }
}

}  // namespace
