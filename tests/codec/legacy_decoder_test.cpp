/*
 * Checks the version-0 decoding path from the bitrate tables up to whole packets, mostly by exact
 * equality, since a decoder that adapts itself from its own output drifts away from the encoder
 * once a single bit differs. The first tests hold the level tables, windows and predictor against
 * an external writer or fixed numbers. The later ones drive a decoder fixture in the order a
 * stream needs: seed the state, configure for the bitrate, decode a block, then adapt the steps
 * from that block's energy and size. The last test runs that whole cycle on packets of a test
 * encoder and compares the state after each one.
 */
#include "codec/legacy_decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/histogram_decoder.h"
#include "codec/legacy_predictor.h"
#include "codec/legacy_quantizer.h"
#include "codec/tree_decoder.h"
#include "codec/v012_test_support.h"

namespace {

using codectest::TestInstance;
using v012test::bitsOf;

using codectest::seedArea;
using v012test::kStride;
using LegacyFixture = v012test::DecoderFixture<LegacyDecoder>;

// For each bitrate the writer prints one "table" line followed by one line per level, and the
// cursor `line` walks through both in step with the rows. The rows sit on both sides of the
// switching points, such as 95 and 96 or 543 and 544. The width is the number of bits that holds
// the largest index: 512 levels end at index 511 and need 9 bits, while 930 need 10.
TEST(LegacyLevels, AgreeWithTheWriter) {
    struct Row {
        std::uint32_t bitrate, turnover, count, width;
    };
    // The table of the version-0 rule; below 64 kbit/s the smallest K.
    const Row rows[] = {{1, 1, 18, 5},      {63, 1, 18, 5},     {64, 1, 18, 5},      {95, 1, 18, 5},
                        {96, 2, 28, 5},     {159, 2, 28, 5},    {160, 4, 48, 6},     {224, 8, 85, 7},
                        {288, 16, 154, 8},  {351, 16, 154, 8},  {352, 32, 280, 9},   {416, 64, 512, 9},
                        {480, 128, 930, 10}, {543, 128, 930, 10}, {544, 256, 1679, 11}, {576, 256, 1679, 11}};
    TestInstance instance;
    auto quantizer = std::make_unique<LegacyQuantizer<1>>(&instance.config);
    std::string args = "levels";
    for (const Row& row : rows) args += fmt::format(" {}", row.bitrate);
    const auto lines = v012test::lines(v012test::runWriter(args));
    std::size_t line = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bitrate);
        EXPECT_EQ(legacyTurnover(row.bitrate), row.turnover);
        EXPECT_EQ(quantizer->fill(row.turnover), row.count);
        EXPECT_EQ(legacyCodeWidth(row.count), row.width);
        // Stops the test before the reads below could run past the end of the writer's output.
        ASSERT_GE(lines.size(), line + row.count + 1);
        EXPECT_EQ(lines[line++], fmt::format("table {} {} {}", row.turnover, row.count, row.width));
        for (std::uint32_t j = 0; j < row.count; ++j) {
            ASSERT_EQ(bitsOf(quantizer->levels[j]), bitsOf(v012test::hexDouble(v012test::words(lines[line++])[2])))
                << "level " << j;
        }
    }
    // The same object held 1679 levels a moment ago, so this refill also shows that the limit
    // follows the new count of 28 and not the larger table before it.
    quantizer->fill(2);
    EXPECT_EQ(std::vector<double>(quantizer->levels, quantizer->levels + 5), (std::vector<double>{0, 1, 2, 3, 4.5}));
    // A code beyond the filled levels takes the last one.
    EXPECT_EQ(quantizer->level(28), quantizer->levels[27]);
    EXPECT_EQ(quantizer->level(4095), quantizer->levels[27]);
}

TEST(LegacyWindows, WeightsAreTheEncodersExactly) {
    const auto lines = v012test::lines(v012test::runWriter("hamming"));
    ASSERT_EQ(lines.size(), 2u);
    const auto w16 = v012test::hexDoubles(v012test::words(lines[0]));
    const auto w6 = v012test::hexDoubles(v012test::words(lines[1]));
    HammingWindowFilter<16> window16;
    HammingWindowFilter<6> window6;
    // Comparing bit patterns is stricter than comparing values: it also tells 0.0 from -0.0.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(bitsOf(window16.weights[k]), bitsOf(w16[k])) << k;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(bitsOf(window6.weights[k]), bitsOf(w6[k])) << k;
    // The single-precision cosine leaves the halves unequal.
    EXPECT_EQ(window16.weights[7], 0.9900239161823106);
    EXPECT_EQ(window16.weights[8], 0.9900238889714945);
    // The edge weight is 2/23, about 0.087, and not the 0.08 that the common rounded Hamming
    // coefficients 0.54 and 0.46 give.
    EXPECT_EQ(window16.weights[0], 2.0 / 23.0);

    double ones[6] = {1, 1, 1, 1, 1, 1};
    float onesF[6] = {1, 1, 1, 1, 1, 1};
    // Both forms work in place, so a block of ones turns into the weights themselves. The float
    // form has to end at the double weight rounded once to float.
    window6.apply(ones);
    window6.applyFloat(onesF);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(ones[k], window6.weights[k]);
        EXPECT_EQ(onesF[k], static_cast<float>(window6.weights[k]));
    }
}

TEST(LegacyPredictor, EdgeCases) {
    auto state = std::make_unique<LegacyPredictorState<16>>();
    EXPECT_EQ(state->scale, 0.0625);
    EXPECT_EQ(std::make_unique<LegacyPredictorState<6>>()->scale, 0.16666666666666666);

    double history[16] = {};
    EXPECT_EQ(state->predict(history, 0), 0.0);  // every order ties: order 0

    // The ring may start anywhere: the same samples in age order predict alike.
    double ring[16];
    double ordered[16];
    for (int k = 0; k < 16; ++k) ordered[k] = 0.6 * std::sin(0.4 * k) + 0.05 * k;
    // The second argument of predict is the index of the oldest sample. With start 5, ordered[0]
    // lands in ring[5], and ordered[11] wraps round to ring[0].
    for (int k = 0; k < 16; ++k) ring[(5 + k) % 16] = ordered[k];
    const double fromOrdered = state->predict(ordered, 0);
    EXPECT_EQ(bitsOf(state->predict(ring, 5)), bitsOf(fromOrdered));
    // Without this check, two predictions of 0 would satisfy the comparison above and prove
    // nothing.
    EXPECT_NE(fromOrdered, 0.0);
    EXPECT_LE(std::fabs(fromOrdered), 1.5);

    // A steep ramp predicts beyond the limit; NaN history ends at -1.5.
    double ramp[16];
    // The ramp ends at 0.1 x 15 = 1.5, so carrying the line on gives 1.6, which is cut to the
    // limit of 1.5. The negated ramp does the same on the other side.
    for (int k = 0; k < 16; ++k) ramp[k] = 0.1 * k;
    EXPECT_EQ(state->predict(ramp, 0), 1.5);
    for (double& v : ramp) v = -v;
    EXPECT_EQ(state->predict(ramp, 0), -1.5);
    double broken[16] = {};
    // Zero times NaN is still NaN, so a weight of 0 does not keep this sample out of the sums. The
    // limiting step has to turn the result into a finite number.
    broken[0] = std::nan("");  // the oldest sample, weighted 0 by every order
    EXPECT_EQ(state->predict(broken, 0), -1.5);
}

TEST(LegacyDecoder, SeedsMultiplyByTheInverseOf255) {
    LegacyFixture f;
    std::vector<std::uint8_t> area(36);
    for (int k = 0; k < 16; ++k) area[k] = static_cast<std::uint8_t>(k * 17);
    // Pick energy and multiplier bytes whose product form differs in the last
    // bit from a division by 255: the stream was encoded with the product.
    int energyByte = -1, multiplierByte = -1;
    // Keeps the first byte of each kind for which the two ways of rounding disagree. If none were
    // found, the test could not tell them apart, hence the two assertions after the loop.
    for (int b = 0; b < 256; ++b) {
        const double product = (b * (1.0 / 255.0)) * 0.05;
        const double quotient = b / 255.0 * 0.05;
        if (energyByte < 0 && product != quotient) energyByte = b;
        const double g = (b * 8.0) * (1.0 / 255.0);
        const double gq = 8.0 * b / 255.0;
        if (multiplierByte < 0 && g * g != gq * gq) multiplierByte = b;
    }
    ASSERT_GE(energyByte, 0);
    ASSERT_GE(multiplierByte, 0);
    // The area holds 18 bytes per channel: 16 history samples, then the energy byte and the
    // multiplier byte, so the second channel's pair is at 34 and 35.
    area[16] = area[34] = static_cast<std::uint8_t>(energyByte);
    area[17] = area[35] = static_cast<std::uint8_t>(multiplierByte);
    // Leaves traces of an earlier stream behind. The third history has no bytes in the seed area,
    // so seeding must clear it and its index explicitly.
    f.context->bitReservoir = 77;
    f.stream->histories[2].samples[3] = 1.0;
    f.stream->histories[2].writeIndex = 4;
    f.decoder->seedStream(area.data(), f.context.get(), f.stream.get());

    const double g = (multiplierByte * 8.0) * 0.00392156862745098;
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(f.stream->steps[c].energy, (energyByte * 0.00392156862745098) * 0.05);
        EXPECT_EQ(f.stream->steps[c].stepMultiplier, g * g);
        EXPECT_EQ(f.stream->histories[c].writeIndex, 0u);
    }
    // A seed byte b stands for (b - 128) / 128: byte 0 gives -1.0, and byte 8 x 17 = 136 gives
    // 0.0625.
    EXPECT_EQ(f.stream->histories[0].samples[0], -1.0);
    EXPECT_EQ(f.stream->histories[0].samples[8], (136 - 128) / 128.0);
    EXPECT_EQ(f.stream->histories[2].samples[3], 0.0);
    EXPECT_EQ(f.stream->histories[2].writeIndex, 0u);
    EXPECT_EQ(f.context->bitReservoir, 0);

    const auto log = f.instance.drainTexts(1);
    EXPECT_TRUE(codectest::contains(log, "Decoder state reset"));
    EXPECT_TRUE(codectest::contains(log, "1 rR 0, qS 0"));
    EXPECT_TRUE(codectest::contains(log, "2 rR "));
}

TEST(LegacyDecoder, StepDivisorAndFloor) {
    struct Case {
        std::uint32_t bitrate;
        std::uint8_t energy;  // seed byte
        double step;
    };
    // Energy seed 255 with multiplier byte 32 gives sqrt(0.05) x 1 (the step
    // before the divisor); energy 0 gives the floor.
    const double base = std::sqrt((255 * 0.00392156862745098) * 0.05) * ((32 * 8.0 * 0.00392156862745098) *
                                                                        (32 * 8.0 * 0.00392156862745098));
    // The divisor equals the turnover point of the bitrate: 1 up to 95, 2 at 96 and 256 at 576.
    // The base is about 0.2254, so even 576 gives about 0.00088, well above the floor of 2^-15,
    // which only the row with energy 0 reaches.
    const Case cases[] = {{95, 255, base}, {96, 255, base / 2}, {576, 255, base / 256}, {320, 0, 0x1p-15}, {40, 255, base}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitrate);
        LegacyFixture f;
        f.start(seedArea(128, c.energy, 32), c.bitrate);
        f.decode({1}, {-1}, {0});
        EXPECT_EQ(f.decoder->steps(0)[0], std::max(c.step, 0x1p-15));
        // Zero history: the sample is the level (1) times the step; a negative
        // code gives the same size with the other sign.
        EXPECT_EQ(f.at(0, 0), static_cast<float>(f.decoder->steps(0)[0]));
        EXPECT_EQ(f.at(1, 0), -f.at(0, 0));
    }
}

TEST(LegacyDecoder, SilenceStaysSilentAndCodesStayInTheirTables) {
    LegacyFixture f;
    f.start(seedArea(128, 0, 0), 320);
    std::vector<std::int32_t> zeros(300, 0);
    f.decode(zeros, zeros, zeros);
    for (int p = 0; p < 5; ++p) {
        for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(f.at(p, i), 0.0f) << p << " " << i;
    }
    EXPECT_EQ(f.sumSquares, 0.0f);
    // 300 samples per plane give a count of 600, so two planes' worth is counted and not three.
    // The index below ends at 12, because 300 = 18 x 16 + 12.
    EXPECT_EQ(f.count, 600u);
    EXPECT_EQ(f.stream->histories[0].writeIndex, 300u % 16);
    EXPECT_EQ(f.stream->histories[2].writeIndex, 0u);

    // Codes beyond the level table (a damaged stream) decode with its last level.
    LegacyFixture g;
    g.start(seedArea(128, 0, 0), 320);  // K = 16, 154 levels
    // INT32_MIN has no positive counterpart in 32 bits, so taking its magnitude needs care before
    // the limit to index 153 can apply. The genuine code 153 in the second channel gives the value
    // that the excessive 5000 must match.
    g.decode({5000, INT32_MIN}, {153, -153}, {9999, 1});
    const double top = g.decoder->quantizer(0).levels[153];
    EXPECT_EQ(g.at(0, 0), static_cast<float>(top * 0x1p-15));
    EXPECT_EQ(g.at(1, 0), static_cast<float>(top * 0x1p-15));
    EXPECT_TRUE(std::isfinite(g.at(0, 1)));
    EXPECT_TRUE(std::isfinite(g.at(2, 0)));
    EXPECT_EQ(g.at(2, 0), static_cast<float>(top * 0.02));  // first quad prediction 0, quad step floor
}

TEST(LegacyDecoder, StepAdaptation) {
    LegacyFixture f;
    f.start(seedArea(128, 10, 10), 320);
    auto multipliers = [&] { return std::make_pair(f.stream->steps[0].stepMultiplier, f.stream->steps[1].stepMultiplier); };
    const auto [m0, m1] = multipliers();

    // 10,625 us at 320 kbit/s: a budget of 3400 bits against 510 bytes.
    f.decoder->adaptStep(10625, 510, 1.0f, 816, f.context.get(), f.stream.get());
    // 510 bytes are 4080 bits, 680 more than the budget, and the reservoir takes up the excess.
    EXPECT_EQ(f.context->bitReservoir, 680);
    EXPECT_NEAR(f.stream->steps[0].stepMultiplier - m0, 0.4, 1e-12);
    EXPECT_NEAR(f.stream->steps[1].stepMultiplier - m1, 0.4, 1e-12);

    // At the reservoir's floor a short packet shrinks the multipliers by about
    // 0.412 (ratio 600 / 3400) ...
    f.context->bitReservoir = -3200;
    const auto before = multipliers();
    f.decoder->adaptStep(10625, 100, 1.0f, 816, f.context.get(), f.stream.get());
    // 800 bits spent against 3400 would move the reservoir to -5800, but it is held at -3200.
    EXPECT_EQ(f.context->bitReservoir, -3200);
    const double shrink = 0.5 * (1.0 - 600.0 / 3400.0);
    EXPECT_NEAR(before.first - f.stream->steps[0].stepMultiplier, shrink, 1e-12);
    // ... unless the packet was silent; and they never drop below 0.
    const auto silent = multipliers();
    f.decoder->adaptStep(10625, 100, 0.0f, 816, f.context.get(), f.stream.get());
    EXPECT_EQ(multipliers(), silent);
    // The multiplier starts near 0.098, gains 0.4 and loses 0.412 once, which leaves about 0.087.
    // The next loss would take it to about -0.325, so the limit at 0 already acts early in this
    // loop.
    for (int i = 0; i < 40; ++i) f.decoder->adaptStep(10625, 100, 1.0f, 816, f.context.get(), f.stream.get());
    EXPECT_EQ(f.stream->steps[0].stepMultiplier, 0.0);

    // A packet too short for a budget moves only the reservoir.
    const auto shortBefore = multipliers();
    // One microsecond at 320 kbit/s is 0.32 bit, a budget of 0 in whole bits, which could not
    // serve as the divisor of the spending ratio.
    f.decoder->adaptStep(1, 4000, 1.0f, 0, f.context.get(), f.stream.get());
    EXPECT_EQ(multipliers(), shortBefore);
    // A stream that keeps overspending saturates the reservoir and its
    // multipliers stay finite.
    for (int i = 0; i < 100000; ++i) f.decoder->adaptStep(26, 4104, 1.0f, 2, f.context.get(), f.stream.get());
    EXPECT_EQ(f.context->bitReservoir, INT32_MAX);
    EXPECT_EQ(f.stream->steps[0].stepMultiplier, LegacyDecoder::kMaxStepMultiplier);
}

// A stream of the closed-loop test encoder decodes to the encoder's own
// reconstruction, bit for bit, and follows the signal.
TEST(LegacyDecoder, RoundTripWithTheTestEncoder) {
    constexpr std::uint32_t kBitrate = 448;
    constexpr std::uint32_t kDuration = 1000;
    constexpr std::uint32_t m = kDuration / 5;
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split);
        const auto encoded = v012test::encode(0, kBitrate, 4, kDuration, split);
        ASSERT_EQ(encoded.packets.size(), 4u);
        LegacyFixture f;
        // Seeding comes first, then configuring for the bitrate. The returned turnover point and
        // escape width set up the histogram decoder, which must agree with the level table for the
        // codes to mean the same.
        f.decoder->seedStream(encoded.seeds.data(), f.context.get(), f.stream.get());
        const LegacyDecoder::Configuration config = f.decoder->configure(kBitrate, f.context.get(), f.stream.get());
        EXPECT_EQ(config.turnover, 64u);
        EXPECT_EQ(config.escapeWidth, 9u);
        EXPECT_EQ(f.stream->levelCount[2], 512u);
        HistogramDecoder histogram(&f.instance.config);
        histogram.configure(config.turnover, config.escapeWidth);
        TreeDecoder tree(&f.instance.config);
        v012test::SnrMeter snr;
        for (const auto& packet : encoded.packets) {
            const auto r = v012test::entropyDecode(0, packet.payload, m, split, false, histogram, tree, kBitrate);
            ASSERT_TRUE(r.complete);
            // Cleared for each packet, because the adaptStep call below must see the energy and
            // count of this packet alone.
            f.sumSquares = 0.0f;
            f.count = 0;
            f.decoder->decodeBlock(ResidualSymbols{r.channel0(), r.channel1(), r.quad.data()},
                                   PlaneSet{f.planes.data(), kStride}, m, &f.sumSquares, &f.count, f.context.get(),
                                   f.stream.get());
            // The encoder keeps its reconstruction in double precision, so it is rounded to float
            // before it is compared with the planes. The steps stay double on both sides and are
            // compared bit by bit.
            for (std::uint32_t i = 0; i < m; ++i) {
                ASSERT_EQ(f.at(0, i), static_cast<float>(packet.x0[i])) << i;
                ASSERT_EQ(f.at(1, i), static_cast<float>(packet.x1[i])) << i;
                ASSERT_EQ(f.at(2, i), static_cast<float>(packet.xq[i])) << i;
                ASSERT_EQ(bitsOf(f.decoder->steps(0)[i]), bitsOf(packet.i0[i])) << i;
                ASSERT_EQ(bitsOf(f.decoder->steps(1)[i]), bitsOf(packet.i1[i])) << i;
                ASSERT_EQ(f.at(3, i), 0.0f);
                ASSERT_EQ(f.at(4, i), 0.0f);
            }
            // The duration becomes whole microseconds: 1000 x 1,000,000 / 192,000 gives 5208.
            // Together with 8 bytes on top of the payload, it must match the encoder's own
            // accounting, or the reservoirs part.
            f.decoder->adaptStep(m * 5 * 1'000'000ull / 192'000, 8 + static_cast<std::uint32_t>(packet.payload.size()),
                                 f.sumSquares, f.count, f.context.get(), f.stream.get());
            for (int c = 0; c < 2; ++c) {
                // The next packet's steps start from these values, so a difference of one bit here
                // would spread through the rest of the stream.
                EXPECT_EQ(bitsOf(f.stream->steps[c].energy), bitsOf(packet.energy[c]));
                EXPECT_EQ(bitsOf(f.stream->steps[c].stepMultiplier), bitsOf(packet.multiplier[c]));
            }
            EXPECT_EQ(f.context->bitReservoir, packet.reservoir);
            snr.add(f.planes.data(), packet.t0, m);
            snr.add(f.planes.data() + kStride, packet.t1, m);
            snr.add(f.planes.data() + 2 * kStride, packet.tq, m);
        }
        // Equality alone would also hold if the encoder and decoder were wrong in the same way.
        // The ratio to the source signals, gathered over all packets, shows that the output really
        // follows them.
        EXPECT_GT(snr.db(), 30.0);
        std::printf("version 0 at %u kbit/s%s: %.1f dB\n", kBitrate, split ? ", split channels" : "", snr.db());
    }
}

}  // namespace
