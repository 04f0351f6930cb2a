/*
 * Checks the rate control in two ways, against hex bit patterns printed by a peer script and
 * against fixed worked figures, then through FloatDecoder. The pieces chain together:
 * effectiveBits turns a packet's used bits into a count and updates the reservoir passed by
 * reference, and that count less the budget, divided by the number of values, goes through
 * stepChangeFactor to scale the step multipliers. Configure sets the starting factors and
 * multipliers, so the decoder tests call it before adaptStep, and what one adaptStep leaves in the
 * context carries into the next.
 */
#include "codec/rate_control.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "codec/codec_test_support.h"
#include "codec/float_decoder.h"
#include "codec/support/bit_patterns.h"

namespace {

using codectest::bitsOf;

// Reads the hex digits as a raw bit pattern, not as a number, so inputs reach the code under test
// without any decimal rounding: "3f800000" becomes 1.0f.
float floatOf(const std::string& hex) { return std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16))); }

// Every value the independent peer computes, bit for bit.
TEST(RateControl, MatchesTheReferenceArithmeticBitForBit) {
    std::istringstream lines(codectest::runScript("rate_control_peer.py", ""));
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        SCOPED_TRACE(line);
        if (kind == "pow2table") {
            int i;
            std::string wide, narrow;
            in >> i >> wide >> narrow;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(doublePow2Table()[i]), std::stoull(wide, nullptr, 16));
            EXPECT_EQ(bitsOf(singlePow2Table()[i]), std::stoul(narrow, nullptr, 16));
        } else if (kind == "pow2" || kind == "factor") {
            std::string z, result;
            in >> z >> result;
            // Both kinds carry one input and one result, so they share the parsing and differ only
            // in the function called.
            const float got = kind == "pow2" ? pow2Single(floatOf(z)) : stepChangeFactor(floatOf(z));
            EXPECT_EQ(bitsOf(got), std::stoul(result, nullptr, 16));
        } else if (kind == "step") {
            std::uint32_t br;
            int level;
            std::string s;
            in >> br >> level >> s;
            EXPECT_EQ(bitsOf(singleStepFactor(br, level != 0)), std::stoul(s, nullptr, 16));
        } else if (kind == "bits") {
            std::uint32_t version;
            int level;
            std::int32_t budget, used, cap, reservoir, e, r;
            std::string arrow;
            in >> version >> level >> budget >> used >> cap >> reservoir >> arrow >> e >> r;
            // effectiveBits writes through its last argument, so it gets a copy; the returned
            // count and the updated reservoir are then compared separately.
            std::int32_t res = reservoir;
            EXPECT_EQ(effectiveBits(version, level != 0, budget, used, cap, res), e);
            EXPECT_EQ(res, r);
        } else {
            // Lines of an unknown kind are skipped before the counter, so they cannot help reach
            // the minimum below.
            continue;
        }
        ++checked;
    }
    // Without this check the test would pass with nothing compared if the script printed no lines,
    // since the loop body would never run.
    EXPECT_GT(checked, 300);
}

// The worked figures of the rate control, as printed (to their printed digits).
TEST(RateControl, WorkedFigures) {
    // Each tolerance is half a unit of the last printed digit, for example 5e-6 for 0.28387.
    EXPECT_NEAR(singleStepFactor(320, false), 0.28387, 5e-6);
    EXPECT_NEAR(singleStepFactor(1000, false), 0.0015901, 5e-8);
    EXPECT_NEAR(singleStepFactor(160, false), 1.3355, 5e-5);
    EXPECT_NEAR(singleStepFactor(160, true), 1.3663, 5e-5);

    std::int32_t reservoir = 0;
    // The packet overspends by 4080 - 3400 = 680 bits, which becomes the reservoir's debt. Version
    // 3 adds only 21 of them to the count, while version 1 below adds all 680 and returns 4760.
    EXPECT_EQ(effectiveBits(3, false, 3400, 4080, 3200, reservoir), 4101);
    EXPECT_EQ(reservoir, -680);
    // 701 is the count above less the budget, 4101 - 3400, spread over 816 values. The result is 2
    // to the power 0.859, and likewise 1360 / 816 gives 2 to the power 1.667 = 3.1748.
    EXPECT_NEAR(stepChangeFactor(701.0f / 816.0f), 1.8139, 5e-5);
    reservoir = 0;
    EXPECT_EQ(effectiveBits(1, false, 3400, 4080, 3200, reservoir), 4760);
    EXPECT_NEAR(stepChangeFactor(1360.0f / 816.0f), 3.1748, 5e-5);
    reservoir = 0;
    EXPECT_EQ(effectiveBits(3, false, 3400, 3400 + 8000, 3200, reservoir), 3400 + 8000 + 468);
    // Far from zero the power of two no longer applies: -2 gives 0.75 instead of 0.25, and 3 gives
    // 10 instead of 8.
    EXPECT_EQ(stepChangeFactor(-2.0f), 0.75f);
    EXPECT_EQ(stepChangeFactor(3.0f), 10.0f);
    // A surplus never lifts the reservoir above the cap, and in level mode it
    // never stays positive.
    reservoir = 3000;
    // The surplus is 3400 - 100 = 3300 bits, so 3000 would rise to 6300 without the cap of 3200.
    effectiveBits(3, false, 3400, 100, 3200, reservoir);
    EXPECT_EQ(reservoir, 3200);
    reservoir = 3000;
    effectiveBits(3, true, 3400, 100, 3200, reservoir);
    EXPECT_EQ(reservoir, 0);
    // A reservoir at the bottom of its range: the count stays positive in
    // every version; version 1, which adds the whole debt, saturates.
    for (std::uint32_t version : {1u, 2u, 3u}) {
        reservoir = INT32_MIN;
        const std::int32_t e = effectiveBits(version, false, 3400, 32'000, 3200, reservoir);
        EXPECT_GE(e, 32'000) << version;
        if (version == 1) {
            EXPECT_EQ(e, INT32_MAX);
        }
        EXPECT_EQ(reservoir, INT32_MIN);
    }
    // Overspending for ever saturates instead of overflowing.
    reservoir = INT32_MIN + 10;
    // The overspend of 29900 bits is far more than the 10 left above INT32_MIN, so a plain
    // subtraction would overflow.
    effectiveBits(3, false, 100, 30000, 1000, reservoir);
    EXPECT_EQ(reservoir, INT32_MIN);

    // Each pair of neighbours brackets a threshold: the last bitrate of one index, then the first
    // of the next, as with 199 and 200.
    const std::pair<std::uint32_t, std::int32_t> tables[] = {{160, 0}, {199, 0}, {200, 1}, {263, 1}, {264, 2},
                                                              {327, 2}, {328, 3}, {423, 3}, {424, 4}, {527, 4},
                                                              {528, 5}, {615, 5}, {616, 6}, {711, 6}, {712, 7}};
    for (auto [br, index] : tables) EXPECT_EQ(tableIndexForBitrate(br), index) << br;
}

// The decoder is built on a pointer to the instance's config, so instance is declared first and
// destroyed last. Members die in reverse order, which would free the context before the decoder;
// the explicit reset in the destructor makes the decoder go first.
struct DecoderFixture {
    codectest::TestInstance instance;
    std::unique_ptr<FloatDecoder> decoder = std::make_unique<FloatDecoder>(&instance.config);
    std::unique_ptr<DecodeContext> context = std::make_unique<DecodeContext>();
    ~DecoderFixture() { decoder.reset(); }
};

// The lowest bitrate is 320 without plus and 160 with it, and the highest is 1000. The stored
// level rate is bounded the same way but independently of the bitrate: 0 becomes 320 or 160, and
// 2000 becomes 1000. The floor is levelValue times 2^-15. In these rows the returned width is the
// table index plus 5, so 320 has index 2 and width 7.
TEST(RateControl, ConfigureClampsAndSetsTheQuantisers) {
    struct Case {
        std::uint32_t bitrate;
        bool plus, level;
        std::int32_t levelValue;
        std::uint32_t levelRate;
        std::uint32_t clamped, width;
        std::int32_t storedRate;
        float floor;
    };
    const Case cases[] = {
        {320, false, false, 1, 0, 320, 7, 320, 0x1p-15f},
        {1500, false, false, 1, 0, 1000, 12, 320, 0x1p-15f},
        {200, false, false, 1, 0, 320, 7, 320, 0x1p-15f},
        {160, true, false, 1, 0, 160, 5, 160, 0x1p-15f},
        {100, true, true, 34, 2000, 160, 5, 1000, 34 * 0x1p-15f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitrate);
        DecoderFixture f;
        EXPECT_EQ(f.decoder->configure(c.bitrate, c.plus, c.level, c.levelValue, c.levelRate, f.context.get()), c.width);
        EXPECT_EQ(f.context->bitrate, c.clamped);
        EXPECT_EQ(f.context->levelRate, c.storedRate);
        EXPECT_EQ(f.context->levelMode, c.level ? 1 : 0);
        const float s = singleStepFactor(c.clamped, c.level);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(f.decoder->channelQuantizers[ch]->floor, c.floor);
            EXPECT_EQ(f.decoder->channelQuantizers[ch]->stepFactor, s);
            EXPECT_EQ(f.context->single.steps[ch].stepMultiplier, s);
            EXPECT_EQ(f.context->single.steps[ch].tableIndex, tableIndexForBitrate(c.clamped));
        }
    }
}

// The factor falls as the bitrate rises, from 0.28387 at 320 to 0.0015901 at 1000. The quantiser's
// factor is replaced by the new one, while the multiplier in the context stays at the larger
// earlier value.
TEST(RateControl, SecondConfigureLowersTheFactorButKeepsALargerMultiplier) {
    DecoderFixture f;
    f.decoder->configure(320, false, false, 1, 0, f.context.get());
    f.decoder->configure(1000, false, false, 1, 0, f.context.get());
    EXPECT_EQ(f.decoder->channelQuantizers[0]->stepFactor, singleStepFactor(1000, false));
    EXPECT_EQ(f.context->single.steps[0].stepMultiplier, singleStepFactor(320, false));
}

TEST(RateControl, AdaptStepScalesTheMultipliers) {
    DecoderFixture f;
    DecodeContext& ctx = *f.context;
    f.decoder->configure(320, false, false, 1, 0, &ctx);
    const float s0 = ctx.single.steps[0].stepMultiplier;

    // 510 bytes against a 3400-bit budget: both channels grow by m.
    f.decoder->adaptStep(10625, 510, 816, 1.0f, 816, &ctx);
    // 510 bytes are 4080 bits, so this is the version 3 figure worked above: a count of 4101 and a
    // reservoir of -680.
    const float m = stepChangeFactor(static_cast<float>(4101 - 3400) / 816.0f);
    EXPECT_EQ(ctx.single.steps[0].stepMultiplier, s0 * m);
    EXPECT_EQ(ctx.single.steps[1].stepMultiplier, s0 * m);
    EXPECT_EQ(ctx.bitReservoir, -680);

    // A silent, cheap packet with channel 0 at its floor leaves channel 0 alone;
    // channel 1, whose step is above the floor, shrinks.
    ctx.bitReservoir = 0;
    // Both multipliers are set equal, so the energies alone decide which channel is at its floor.
    // The reservoir is cleared first because the debt of 680 from the previous call would
    // otherwise count here too.
    ctx.single.steps[0].energy = 0.0f;
    ctx.single.steps[1].energy = 1.0f;
    ctx.single.steps[0].stepMultiplier = 1.0f;
    ctx.single.steps[1].stepMultiplier = 1.0f;
    f.decoder->adaptStep(10625, 100, 816, 0.0f, 816, &ctx);
    EXPECT_EQ(ctx.single.steps[0].stepMultiplier, 1.0f);
    EXPECT_EQ(ctx.single.steps[1].stepMultiplier, 0.75f);

    // No values: nothing changes. A huge overspend stays finite.
    f.decoder->adaptStep(10, 4096, 0, 0.0f, 0, &ctx);
    EXPECT_EQ(ctx.single.steps[1].stepMultiplier, 0.75f);
    // Each call spends 32768 bits on two values, so the multiplier grows by a large factor every
    // time; ten calls are enough to reach kMaxStepMultiplier, where it must stop.
    for (int i = 0; i < 10; ++i) f.decoder->adaptStep(26, 4096, 2, 1.0f, 2, &ctx);
    EXPECT_TRUE(std::isfinite(ctx.single.steps[0].stepMultiplier));
    EXPECT_EQ(ctx.single.steps[0].stepMultiplier, FloatDecoder::kMaxStepMultiplier);
}

}  // namespace
