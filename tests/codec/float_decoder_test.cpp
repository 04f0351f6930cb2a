/*
 * Checks the single-precision decoder: its seeded state, the guard on runaway predictions, and
 * blocks whose samples can be worked out by hand. The fixture owns the decoder and its context,
 * and a packet object holds the symbols and output of one block. A test resets and configures the
 * decoder, decodes a packet and, when it runs several, adapts the step between them with that
 * packet's sum and count. The histories, steps and reservoir persist in the context, so
 * consecutive packets continue one stream.
 */
#include "codec/float_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/support/decoder_values.h"

namespace {

using codectest::TestInstance;

using codectest::kStride;

using codectest::seedArea;

// Symbols start as zeros and planes as -7, a marker that shows which samples a block wrote. Planes
// 0 and 1 are the channels, 2 is the quad, and 3 and 4 are the channels' intervals.
struct Packet {
    std::vector<std::int32_t> channel0, channel1, quad;
    std::vector<float> planes = std::vector<float>(kStride * 5, -7.0f);
    float sumSquares = 0.0f;
    std::uint32_t count = 0;

    explicit Packet(std::uint32_t n) : channel0(n), channel1(n), quad(n) {}
    void decode(FloatDecoder& decoder, DecodeContext& context) {
        // The block length comes from channel 0 alone. A test that replaces another symbol vector
        // must keep it at least that long, or the decoder reads past its end.
        decoder.decodeBlock(ResidualSymbols{channel0.data(), channel1.data(), quad.data()},
                            PlaneSet{planes.data(), kStride}, static_cast<std::uint32_t>(channel0.size()),
                            &sumSquares, &count, &context);
    }
    float at(int plane, std::size_t i) const { return planes[plane * kStride + i]; }
};

struct FloatFixture {
    TestInstance instance;
    std::unique_ptr<FloatDecoder> decoder;
    std::unique_ptr<DecodeContext> context = std::make_unique<DecodeContext>();

    explicit FloatFixture(FloatDecoder::WorkerHook hook = {})
        : decoder(std::make_unique<FloatDecoder>(&instance.config, std::move(hook))) {}
    // Members are destroyed in reverse order, which would free the context before the decoder.
    // Dropping the decoder first ends its worker thread while the context still exists.
    ~FloatFixture() { decoder.reset(); }

    void reset(std::uint8_t seed, std::uint8_t level, std::uint8_t multiplier, std::uint32_t bitrate = 320) {
        const auto area = seedArea(seed, level, multiplier);
        decoder->resetState(area.data(), context.get());
        decoder->configure(bitrate, false, false, 1, 0, context.get());
    }
};

TEST(FloatDecoderReset, SeedsHistoriesAndSteps) {
    FloatFixture f;
    std::vector<std::uint8_t> area = seedArea(128, 255, 255);
    // These bytes differ from their neighbours to show where reading stops: seed 11 is the last
    // one used, and byte 77 at index 12 must leave sample 12 at 0. Each channel takes 18 bytes,
    // with the level at offset 16 and the multiplier at 17.
    area[0] = 0;      // channel 0, seed 0: -1
    area[11] = 255;   // seed 11: 0.9921875, the newest
    area[10] = 64;    // seed 10: -0.5
    area[12] = 77;    // seeds 12..15 are not read
    area[18 + 16] = 0;
    area[18 + 17] = 0;
    DecodeContext& ctx = *f.context;
    ctx.bitReservoir = 1234;
    ctx.single.histories[0].samples[200] = 3.0f;
    ctx.single.histories[2].lastPrediction = 0.25f;
    f.decoder->resetState(area.data(), &ctx);

    const auto& h0 = ctx.single.histories[0];
    EXPECT_EQ(h0.samples[0], -1.0f);
    EXPECT_EQ(h0.samples[1], 0.0f);
    EXPECT_EQ(h0.samples[11], 0.9921875f);
    EXPECT_EQ(h0.samples[12], 0.0f);
    EXPECT_EQ(h0.samples[200], 0.0f);
    EXPECT_EQ(h0.writeIndex, 12u);
    EXPECT_EQ(h0.count, 12u);
    // The two remembered predictions start from the two newest seeds, 11 and 10, so the guard has
    // a trend to work with from the first sample on.
    EXPECT_EQ(h0.lastPrediction, 0.9921875f);
    EXPECT_EQ(h0.previousPrediction, -0.5f);
    EXPECT_EQ(ctx.single.steps[0].energy, 1.0f);
    EXPECT_EQ(ctx.single.steps[0].stepMultiplier, 2.0f);
    EXPECT_EQ(ctx.single.steps[1].energy, 0.0f);
    EXPECT_EQ(ctx.single.steps[1].stepMultiplier, 0.0f);
    EXPECT_EQ(ctx.single.histories[2].writeIndex, 4u);
    EXPECT_EQ(ctx.single.histories[2].count, 4u);
    EXPECT_EQ(ctx.single.histories[2].lastPrediction, 0.25f);  // the quad's predictions survive
    EXPECT_EQ(ctx.bitReservoir, 0);

    // A second identical reset leaves the same state.
    auto copy = std::make_unique<DecodeContext>(ctx);
    f.decoder->resetState(area.data(), &ctx);
    // Comparing the whole context also covers fields that the checks above do not name.
    EXPECT_EQ(std::memcmp(copy.get(), &ctx, sizeof ctx), 0);
    EXPECT_TRUE(f.instance.waitForLog("Decoder state reset", 2));
}

TEST(FloatDecoderGuard, ReplacesRunawayPredictions) {
    struct Case {
        float p, last, previous, expected;
    };
    // The guard acts when the prediction's magnitude exceeds 3. It then extends the last two
    // predictions in a line, 2 * last - previous: 0.5 and 0.25 give 0.75. A trend larger than the
    // last prediction is replaced by that prediction, and one of opposite sign by 0. The result is
    // finally clamped to 1.5 either way.
    const Case cases[] = {
        {3.5f, 0.5f, 0.25f, 0.5f},    // trend 0.75 overshoots the last prediction
        {-4.0f, 0.5f, 1.5f, 0.0f},    // trend -0.5 turns against it
        {3.5f, 1.0f, 1.25f, 0.75f},   // trend 0.75 is used
        {3.0f, 0.0f, 0.0f, 1.5f},     // 3.0 itself is not guarded, only clamped
        {-2.0f, 0.0f, 0.0f, -1.5f},
        {0.3f, 0.1f, 0.2f, 0.3f},
    };
    for (const auto& c : cases) {
        ChannelHistory<float> history;
        history.lastPrediction = c.last;
        history.previousPrediction = c.previous;
        EXPECT_EQ(guardPrediction(c.p, history, 1.5f), c.expected) << c.p;
        EXPECT_EQ(history.previousPrediction, c.last);
        // The history keeps the guarded result and not the raw input, so a runaway value cannot
        // enter the next trend.
        EXPECT_EQ(history.lastPrediction, c.expected);
    }
}

TEST(FloatDecoderBlock, ZeroSymbolsFromZeroSeedsStaySilent) {
    FloatFixture f;
    f.reset(128, 0, 0);
    for (int packet = 0; packet < 4; ++packet) {
        Packet p(408);
        p.decode(*f.decoder, *f.context);
        for (std::size_t i = 0; i < 408; ++i) {
            ASSERT_EQ(p.at(0, i), 0.0f);
            ASSERT_EQ(p.at(1, i), 0.0f);
            ASSERT_EQ(p.at(2, i), 0.0f);
            ASSERT_EQ(p.at(3, i), 0x1p-15f);
            ASSERT_EQ(p.at(4, i), 0x1p-15f);
        }
        EXPECT_EQ(p.at(0, 408), -7.0f);  // nothing beyond n
        EXPECT_EQ(p.sumSquares, 0.0f);
        EXPECT_EQ(p.count, 816u);
        // 13 bytes are 104 bits against a budget of 3400, which calls for smaller steps. The next
        // packet's intervals show that the step stays at its floor.
        f.decoder->adaptStep(10625, 13, 816, p.sumSquares, p.count, f.context.get());
    }
    EXPECT_EQ(f.context->single.histories[0].count, 12u + 4 * 408);
    // Four packets advance the quad by 1632 samples, 51 rounds of its 32-sample ring, so the index
    // is back at 4.
    EXPECT_EQ(f.context->single.histories[2].writeIndex, (4u + 4 * 408) % 32);
}

TEST(FloatDecoderBlock, FirstSampleIsSymbolTimesStep) {
    // Zero seeds: the first prediction is 0, and a fresh post-filter passes the
    // first sample. Energy byte 255 and multiplier byte 255 give step 2.
    static const auto quantizer = std::make_unique<Quantizer<float, 1>>(nullptr);
    // The fixture's default of 320 kbit/s selects table 2, so the expected levels are read from
    // the same table.
    const QuantizerTable<float>& table2 = quantizer->tables[2];
    ASSERT_EQ(table2.linearLimit, 13);
    struct Case {
        std::int32_t symbol;
        float value, interval;
    };
    // Up to 13 the value is the symbol times the step of 2, so 13 gives 26. Symbol 14 is the first
    // to use a table level, and its interval is measured from 13, the last linear value.
    for (const Case c : {Case{0, 0.0f, 2.0f}, Case{13, 26.0f, 2.0f}, Case{-13, -26.0f, 2.0f},
                         Case{14, table2.levels[14] * 2.0f, (table2.levels[14] - 13.0f) * 2.0f},
                         Case{-14, -table2.levels[14] * 2.0f, (table2.levels[14] - 13.0f) * 2.0f}}) {
        FloatFixture f;
        f.reset(128, 255, 255);
        Packet p(8);
        p.channel0[0] = c.symbol;
        p.channel1[0] = c.symbol;
        p.decode(*f.decoder, *f.context);
        EXPECT_EQ(p.at(0, 0), c.value) << c.symbol;
        EXPECT_EQ(p.at(1, 0), c.value) << c.symbol;
        EXPECT_EQ(p.at(3, 0), c.interval) << c.symbol;
        EXPECT_EQ(p.at(4, 0), c.interval) << c.symbol;
        // The energy after the first sample follows the residual.
        EXPECT_TRUE(std::isfinite(f.context->single.steps[0].energy));
    }
}

TEST(FloatDecoderBlock, QuadStepComesFromTheIntervalsWithItsFloor) {
    FloatFixture f;
    f.reset(128, 0, 0);  // steps at the floor 2^-15: the quad step is 0.02
    Packet p(4);
    // Symbol 1 makes the quad sample equal to the quad step itself. The channel symbols stay 0, so
    // both intervals are plain steps.
    p.quad = {1, 0, 0, 0};
    p.decode(*f.decoder, *f.context);
    EXPECT_EQ(p.at(2, 0), 0.02f);

    FloatFixture g;
    g.reset(128, 255, 255);  // step 2: the quad step is 2 / 1.4142
    Packet q(4);
    q.quad = {3, 0, 0, 0};
    q.decode(*g.decoder, *g.context);
    // Symbol 3 is still linear, so the sample is three quad steps, about 4.243. The division comes
    // first to match the rounding.
    EXPECT_EQ(q.at(2, 0), 3.0f * (2.0f / 1.4142f));
}

TEST(FloatDecoderBlock, ChannelOneOnTheWorkerEqualsChannelZero) {
    // The same symbols and state on both channels give the same samples, whatever
    // thread decodes them.
    FloatFixture f;
    f.reset(100, 40, 90);
    // A fixed start value makes the sequence repeatable, and the unsigned arithmetic wraps by
    // definition. The top four bits give channel symbols from -8 to 7, and three lower bits give
    // quad symbols from -3 to 4.
    std::uint32_t state = 5;
    for (int packet = 0; packet < 5; ++packet) {
        Packet p(408);
        for (std::size_t i = 0; i < 408; ++i) {
            state = state * 1664525u + 1013904223u;
            p.channel0[i] = p.channel1[i] = static_cast<std::int32_t>(state >> 28) - 8;
            p.quad[i] = static_cast<std::int32_t>((state >> 20) & 7) - 3;
        }
        p.decode(*f.decoder, *f.context);
        for (std::size_t i = 0; i < 408; ++i) {
            ASSERT_EQ(p.at(0, i), p.at(1, i));
            ASSERT_EQ(p.at(3, i), p.at(4, i));
            ASSERT_TRUE(std::isfinite(p.at(2, i)));
        }
        // Adapting between packets extends the comparison to the steps: if the channels'
        // multipliers moved apart, the next packet's intervals would differ.
        f.decoder->adaptStep(10625, 400, 816, p.sumSquares, p.count, f.context.get());
    }
}

}  // namespace
