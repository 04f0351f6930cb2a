// The RDS waveform generator: the bit grid a chunk's flags and phase select,
// impulse places and signs, the half-bit interval check with its warning, the
// resynchronisation on a gap and the guard on the span of one chunk.

#include "player/rds_generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/logged_instance.h"
#include "runtime/instance_config.h"
#include "runtime/support/log_test_support.h"

struct RdsGeneratorTestAccess {
    static void setIntervalMisses(RdsGenerator& g, std::int32_t n) { g.intervalMisses_ = n; }
};

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr float kBitsPerSample = 0.006184896f;

class Generator : public ::testing::Test {
protected:
    Generator() { generator = std::make_unique<RdsGenerator>(config); }

    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& e : instance.drainLog()) {
            if (e.level >= QuendrixLogger::kWarning) out.push_back(e.text);
        }
        return out;
    }

    static RdsSideData side(std::vector<int> bits, float phase = 0.0f, bool late = false, bool second = false) {
        RdsSideData s;
        for (std::size_t i = 0; i < bits.size(); ++i) s.bits[i] = bits[i] != 0;
        s.count = static_cast<std::uint32_t>(bits.size());
        s.phase = phase;
        s.lateWindow = late;
        s.secondHalf = second;
        return s;
    }

    // The non-zero samples of the ring's waiting span, by offset from its start.
    std::map<std::int64_t, float> impulses() {
        const RdsOutputRing& ring = generator->output();
        std::map<std::int64_t, float> out;
        for (std::uint32_t k = 0; k < ring.count; ++k) {
            const float v = ring.samples[(ring.readIndex + k) % RdsOutputRing::kSize];
            if (v != 0.0f) out[k] = v;
        }
        return out;
    }
    // Takes everything waiting, as the playout thread does.
    void drain() {
        RdsOutputRing& ring = generator->output();
        ring.readIndex = (ring.readIndex + ring.count) % RdsOutputRing::kSize;
        ring.outputTimestamp = timestamp::low32(ring.outputTimestamp + ring.count);
        ring.count = 0;
    }

    qxtest::LoggedInstance instance{{.singleThreaded = true}};
    QuendrixInstanceConfig* const config = &instance.config;
    std::unique_ptr<RdsGenerator> generator;
};

TEST_F(Generator, GridRowsFromTheFlagsAndThePhase) {
    struct Row {
        bool late;
        float phase;
        bool second;
        bool invert;
        float offset;
    };
    const Row rows[] = {
        {false, 0.25f, true, true, 0.5f},  {false, 0.25f, false, false, 0.0f},
        {false, 0.75f, true, false, 0.0f}, {false, 0.75f, false, true, -0.5f},
        {true, 0.75f, true, true, 0.5f},   {true, 0.75f, false, false, 0.0f},
        {true, 0.25f, true, false, 1.0f},  {true, 0.25f, false, true, 0.5f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "late " << r.late << " phase " << r.phase << " second " << r.second);
        const RdsGenerator::Grid g = RdsGenerator::gridFor(r.late, r.second, r.phase);
        EXPECT_EQ(g.invert, r.invert);
        EXPECT_EQ(g.offsetBits, r.offset);

        // The grid ends o = nearest((p + h) / bits per sample) before the chunk's end.
        RdsGenerator gen(config);
        const RdsSideData s = side({1}, r.phase, r.late, r.second);
        gen.generate(&s, 0.09f, 10'000, 2000);
        const auto o = static_cast<std::int64_t>(std::round((r.phase + r.offset) / kBitsPerSample));
        EXPECT_EQ(static_cast<std::int64_t>(gen.writePosition()), 12'000 - o);
    }
    // The boundary: 0.5 belongs to the upper rows.
    EXPECT_EQ(RdsGenerator::gridFor(false, false, 0.5f).offsetBits, -0.5f);
}

TEST_F(Generator, FirstChunkPlacesImpulsePairsAtTheNominalInterval) {
    // Bits 1, 0, 1; F6 = F7 = 0, p = 0: d = 0, the grid ends at the chunk's end.
    const RdsSideData s = side({1, 0, 1});
    generator->generate(&s, 0.09f, 5000, 1000);
    EXPECT_EQ(generator->writePosition(), 6000u);
    const RdsOutputRing& ring = generator->output();
    EXPECT_EQ(ring.outputTimestamp, 5000u);
    EXPECT_EQ(ring.count, 1000u);
    // Half-bit 80.8421, bit period 161.6842: the grid starts 485 samples before
    // its end; the impulses sit at the middle of each half bit.
    const float v = 80.8421f * 0.09f;
    const std::int64_t base = 1000 - 485;
    EXPECT_THAT(impulses(), ElementsAre(std::pair<const std::int64_t, float>{base + 40, v},
                                        std::pair<const std::int64_t, float>{base + 121, -v},
                                        std::pair<const std::int64_t, float>{base + 202, -v},
                                        std::pair<const std::int64_t, float>{base + 283, v},
                                        std::pair<const std::int64_t, float>{base + 364, v},
                                        std::pair<const std::int64_t, float>{base + 445, -v}));

    // d = 1 (F7 set, p below 0.5) inverts every pair.
    RdsGenerator inverted(config);
    const RdsSideData t = side({1}, 0.0f, false, true);
    inverted.generate(&t, 0.09f, 5000, 1000);
    const RdsOutputRing& r2 = inverted.output();
    std::vector<float> values;
    for (std::uint32_t k = 0; k < r2.count; ++k) {
        const float x = r2.samples[(r2.readIndex + k) % RdsOutputRing::kSize];
        if (x != 0.0f) values.push_back(x);
    }
    EXPECT_THAT(values, ElementsAre(-v, v));
}

TEST_F(Generator, ContiguousChunksSpreadTheirBitsOverTheirSpan) {
    // 1940 samples hold 12.0 bits: 12 bits make a half-bit interval of 80.83
    // samples; 11 bits make 88.18, a miss.
    const RdsSideData twelve = side(std::vector<int>(12, 1));
    const RdsSideData eleven = side(std::vector<int>(11, 0));
    Timestamp ts = 0;
    for (int chunk = 0; chunk < 40; ++chunk) {
        const Timestamp before = generator->writePosition();
        generator->generate(chunk % 8 == 7 ? &eleven : &twelve, 0.09f, ts, 1940);
        if (chunk > 0) {
            EXPECT_EQ(generator->output().count, 1940u);
            EXPECT_EQ(generator->output().outputTimestamp, before);
        }
        drain();
        ts += 1940;
    }
    EXPECT_EQ(generator->intervalMisses(), 5);
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(Generator, TheTwentySecondMissAfterAResynchronisationWarns) {
    const RdsSideData one = side({1});
    const RdsSideData none = side({});
    Timestamp ts = 0;
    generator->generate(&one, 0.09f, ts, 1920);  // resynchronised: nominal interval, no miss
    drain();
    ts += 1920;
    for (int i = 0; i < 21; ++i) {
        generator->generate(i == 3 ? &none : &one, 0.09f, ts, 1920);  // 960 samples per half bit
        drain();
        ts += 1920;
    }
    EXPECT_EQ(generator->intervalMisses(), 21);
    generator->generate(&one, 0.09f, ts, 1920);  // the 22nd
    drain();
    ts += 1920;
    generator->generate(&none, 0.09f, ts, 1920);  // a miss without bits never warns
    EXPECT_EQ(generator->intervalMisses(), 23);
    EXPECT_THAT(warnings(), ElementsAre("RDS decoder: interval out of range"));
}

TEST_F(Generator, MissesStopAtTheirTopAndTheWarningGoesOn) {
    // Every chunk without RDS is a miss: 2^31 chunks of 10 ms are 248 days.
    const RdsSideData one = side({1});
    Timestamp ts = 0;
    generator->generate(&one, 0.09f, ts, 1920);
    drain();
    ts += 1920;
    RdsGeneratorTestAccess::setIntervalMisses(*generator, std::numeric_limits<std::int32_t>::max() - 1);
    for (int i = 0; i < 3; ++i) {
        generator->generate(&one, 0.09f, ts, 1920);  // 960 samples per half bit: a miss
        drain();
        ts += 1920;
    }
    EXPECT_EQ(generator->intervalMisses(), std::numeric_limits<std::int32_t>::max());
    EXPECT_THAT(warnings(), ElementsAre("RDS decoder: interval out of range", "RDS decoder: interval out of range",
                                        "RDS decoder: interval out of range"));
}

TEST_F(Generator, AGapResynchronises) {
    const RdsSideData one = side({1});
    generator->generate(&one, 0.09f, 1000, 1920);
    drain();
    generator->generate(&one, 0.09f, 9000, 1920);
    EXPECT_EQ(generator->output().outputTimestamp, 9000u);
    EXPECT_EQ(generator->output().readIndex, 9000u % 8192u);
    EXPECT_EQ(generator->output().count, 1920u);
    EXPECT_EQ(generator->intervalMisses(), 0);
    const auto log = instance.drainLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (qxtest::LogEntry{QuendrixLogger::kDebug, "Resetting RDS generator, received 1000, expected 0"}));
    EXPECT_EQ(log[1], (qxtest::LogEntry{QuendrixLogger::kDebug, "Resetting RDS generator, received 9000, expected 2920"}));
}

TEST_F(Generator, SpansOutsideTheRingResynchroniseWithoutGenerating) {
    const RdsSideData one = side({1, 1});
    // Longer than the ring.
    generator->generate(&one, 0.09f, 0, 9000);
    EXPECT_EQ(generator->writePosition(), 9000u);
    EXPECT_EQ(generator->output().outputTimestamp, 9000u);
    EXPECT_EQ(generator->output().count, 0u);

    // A short chunk whose grid end falls behind the previous one.
    generator->generate(&one, 0.09f, 9000, 1920);
    drain();
    const Timestamp end = generator->writePosition();
    const RdsSideData late = side({1}, 0.4f, true, true);  // grid 226 samples before the end
    generator->generate(&late, 0.09f, 10'920, 10);
    EXPECT_EQ(generator->writePosition(), 10'930u - 226u);
    EXPECT_LT(generator->writePosition(), end);
    EXPECT_EQ(generator->output().count, 0u);
    EXPECT_EQ(generator->output().outputTimestamp, generator->writePosition());

    // The next chunk carries on from there.
    generator->generate(&one, 0.09f, 10'930, 1920);
    EXPECT_EQ(generator->output().outputTimestamp, 10'930u - 226u);
    EXPECT_EQ(generator->output().count, 1920u + 226u);
}

TEST_F(Generator, ABadGainGivesSilence) {
    const RdsSideData s = side({1, 0, 1});
    for (float gain : {std::nanf(""), -0.5f, INFINITY}) {
        RdsGenerator gen(config);
        gen.generate(&s, gain, 0, 1000);
        const RdsOutputRing& ring = gen.output();
        for (std::uint32_t k = 0; k < ring.count; ++k) ASSERT_EQ(ring.samples[k], 0.0f) << gain;
    }
}

}  // namespace
