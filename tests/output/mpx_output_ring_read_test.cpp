// The composite output ring's read side: whole blocks whatever the writer
// did, the generated pilot over gaps (its frequency, level and phase against
// an independent reference), the fade into it when the ring runs dry, the
// skip when data returns with its gap report, re-centring on a delay change or
// a writer request, and the packet history.

#include "output/mpx_output_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "output/support/output_values.h"
#include "runtime/instance_config.h"
#include "runtime/support/log_test_support.h"

namespace {

using outtest::kLen;

constexpr double kStep = 19000.0 / 192000.0;
constexpr float kLevel = 0.09f;

class GapStatus : public QuendrixStatus {
public:
    using QuendrixStatus::QuendrixStatus;
    void findPacketRange(float silenceMs, Timestamp position) override { reports.push_back({silenceMs, position}); }
    std::vector<std::pair<float, Timestamp>> reports;
};

double pilot(double phaseCycles) { return kLevel * std::sin(2.0 * std::numbers::pi * phaseCycles); }
double frac(double x) { return x - std::floor(x); }

class RingReadTest : public ::testing::Test {
protected:
    RingReadTest() : sink_(std::make_shared<logtest::RecordingSink>(false)) {
        config.logger.addSink(sink_);
        config.logger.enable();
        status = std::make_shared<GapStatus>(config.statusTargets());
        config.setStatus(status);
        ring = std::make_unique<MpxOutputRing>(&config);
        ring->setPilotLevel(kLevel);
    }

    // The reader notes the delay setting before the writer starts.
    void settle() {
        Timestamp start = 0;
        ring->read(nullptr, 0, start);
    }
    // n samples stamped from ts: composite 0.5 + a pilot, phase of a locked pilot.
    void write(Timestamp ts, std::uint32_t n) {
        std::vector<float> composite(n), phase(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            phase[i] = static_cast<float>(frac(static_cast<double>(ts + i) * kStep));
            composite[i] = 0.5f + static_cast<float>(pilot(phase[i]));
        }
        ring->write(ts, composite.data(), phase.data(), n);
    }
    std::vector<float> read(std::uint32_t n, std::uint32_t* taken = nullptr, Timestamp* start = nullptr) {
        std::vector<float> block(n, -7.0f);
        Timestamp s = 0;
        const std::uint32_t t = ring->read(block.data(), n, s);
        drainCallbackEvents(config);  // the reports the read posted
        if (taken != nullptr) *taken = t;
        if (start != nullptr) *start = s;
        return block;
    }
    int logged(const std::string& text) {
        config.logger.shutdown();
        int n = 0;
        for (const auto& r : sink_->records()) {
            std::string t = r.text;
            if (!t.empty() && t.back() == '\n') t.pop_back();
            n += t == text ? 1 : 0;
        }
        return n;
    }

    QuendrixInstanceConfig config;
    std::shared_ptr<GapStatus> status;
    std::unique_ptr<MpxOutputRing> ring;

private:
    std::shared_ptr<logtest::RecordingSink> sink_;
};

TEST_F(RingReadTest, FirstReadOfAnEmptyRing) {
    ring->setPilotLevel(0.0f);  // before the first reset packet the pilot is silent
    std::uint32_t taken = 99;
    Timestamp start = 0;
    const std::vector<float> block = read(4096, &taken, &start);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(block, std::vector<float>(4096, 0.0f));
    EXPECT_TRUE(ring->reader.generating);
    EXPECT_EQ(ring->reader.generatedCount, 4096u);
    EXPECT_EQ(ring->reader.dropoutCount, 4096u);
    EXPECT_EQ(config.packetHistory.playingNow(), kPlayingDropout);
    EXPECT_EQ(config.packetHistory.playbackPosition(), 4096u);
    auto history = std::make_unique<PacketHistory::Snapshot>();
    config.packetHistory.snapshot(*history);
    EXPECT_TRUE(history->slots[config.packetHistory.packetSlot(4096)].dropout);
    EXPECT_EQ(logged("WARNING: Too little samples for proper fade out"), 1);
}

// The ring runs dry after 1000 samples: the last 100 fade into the pilot, and
// the pilot carries on from the last real sample's phase.
TEST_F(RingReadTest, RunningDryFadesIntoAPilotThatContinuesThePhase) {
    settle();
    write(0, 1000);
    std::uint32_t taken = 0;
    const std::vector<float> block = read(4096, &taken);
    EXPECT_EQ(taken, 1000u);
    EXPECT_TRUE(ring->reader.generating);
    EXPECT_EQ(ring->reader.generatedCount, 3096u);
    for (std::uint32_t j = 0; j < 900; ++j) {
        ASSERT_NEAR(block[j], 0.5 + pilot(frac(j * kStep)), 1e-6) << j;
    }
    for (std::uint32_t i = 1; i <= 100; ++i) {
        const std::uint32_t j = 1000 - i;
        const double w = i / 100.0;
        const double p = pilot(frac(j * kStep));
        ASSERT_NEAR(block[j], w * (0.5 + p) + (1.0 - w) * p, 1e-6) << j;
    }
    // The generated pilot against the true one: within 1e-6 of a 0.09 pilot
    // means a phase step at the gap of less than 2e-6 cycles.
    for (std::uint32_t j = 1000; j < 4096; ++j) {
        ASSERT_NEAR(block[j], pilot(frac(j * kStep)), 1e-6) << j;
    }
    EXPECT_EQ(logged("WARNING: Too little samples for proper fade out"), 0);
}

TEST_F(RingReadTest, FewerThanAHundredSamplesAllFade) {
    settle();
    write(0, 50);
    const std::vector<float> block = read(4096);
    for (std::uint32_t i = 1; i <= 50; ++i) {
        const std::uint32_t j = 50 - i;
        const double p = pilot(frac(j * kStep));
        ASSERT_NEAR(block[j], (i / 50.0) * (0.5 + p) + (1.0 - i / 50.0) * p, 1e-6) << j;
    }
    EXPECT_EQ(logged("WARNING: Too little samples for proper fade out"), 1);
}

TEST_F(RingReadTest, GeneratedPhaseFollowsTheLastRealSample) {
    settle();
    const float composite = 0.25f;
    const float phase = 0.99f;
    ring->write(0, &composite, &phase, 1);
    const std::vector<float> block = read(2);
    EXPECT_EQ(block[0], 0.25f);
    EXPECT_NEAR(ring->reader.generatedPhase, 0.0889583, 1e-7);
    EXPECT_NEAR(block[1], pilot(0.0889583), 1e-6);
}

// Ten seconds of generated pilot: 19,000 Hz and the pilot level, measured by
// correlation at the start and the end.
TEST_F(RingReadTest, GeneratedPilotFrequencyAndLevel) {
    settle();
    constexpr std::uint32_t kTotal = 10 * 192'000;
    std::vector<float> out;
    out.reserve(kTotal);
    while (out.size() < kTotal) {
        const std::vector<float> block = read(4096);
        out.insert(out.end(), block.begin(), block.end());
    }
    auto phasor = [&](std::size_t from, std::size_t count, double* amplitude) {
        double re = 0.0, im = 0.0;
        for (std::size_t i = from; i < from + count; ++i) {
            const double a = 2.0 * std::numbers::pi * 19000.0 * static_cast<double>(i) / 192000.0;
            re += out[i] * std::cos(a);
            im += out[i] * std::sin(a);
        }
        *amplitude = 2.0 * std::hypot(re, im) / static_cast<double>(count);
        return std::atan2(re, im);
    };
    constexpr std::size_t kWindow = 192'000;
    double a0 = 0.0, a1 = 0.0;
    const double p0 = phasor(0, kWindow, &a0);
    const double p1 = phasor(kTotal - kWindow, kWindow, &a1);
    double drift = p1 - p0;
    drift -= 2.0 * std::numbers::pi * std::round(drift / (2.0 * std::numbers::pi));
    const double seconds = static_cast<double>(kTotal - kWindow) / 192000.0;
    const double offsetHz = drift / (2.0 * std::numbers::pi * seconds);
    EXPECT_LT(std::abs(offsetHz), 0.01);
    EXPECT_NEAR(a0, kLevel, 1e-5);
    EXPECT_NEAR(a1, kLevel, 1e-5);
}

// Data returns after 9600 generated samples: the reader skips them, says so,
// and reports a 50 ms gap with the block's last timestamp.
TEST_F(RingReadTest, DataReturnsAfterAGap) {
    settle();
    read(4096);
    read(4096);
    read(1408);
    EXPECT_EQ(ring->reader.generatedCount, 9600u);
    write(0, 20'000);
    std::uint32_t taken = 0;
    Timestamp start = 0;
    const std::vector<float> block = read(4096, &taken, &start);
    EXPECT_EQ(taken, 4096u);
    EXPECT_EQ(start, 9601u);  // the generated samples counted on the timeline
    EXPECT_NEAR(block[0], 0.5 + pilot(frac(9600 * kStep)), 1e-6);
    EXPECT_EQ(ring->readPos(), 9600u + 4096u);
    ASSERT_EQ(status->reports.size(), 1u);
    EXPECT_FLOAT_EQ(status->reports[0].first, 50.0f);
    EXPECT_EQ(status->reports[0].second, 9600u + 4095u);
    EXPECT_FALSE(ring->reader.generating);
    read(4096);
    EXPECT_EQ(status->reports.size(), 1u);
    EXPECT_EQ(config.packetHistory.playbackPosition(), 9600u + 8191u);
    EXPECT_EQ(logged("Setting readpos to 9600 based on 9600 samples of generated pilot, 9600 samples silence played"), 1);
}

TEST_F(RingReadTest, DelayChangeWithData) {
    settle();
    write(0, 10'000);
    config.settings.delaySeconds.store(0.5f);  // len 192,000
    read(4096);
    EXPECT_EQ(ring->readPos(), (10'000u + 96'000u) % 192'000u + 4096u);
    // Read on through the silence before the writer's samples: nothing is reported.
    for (int i = 0; i < 30; ++i) read(4096);
    EXPECT_TRUE(status->reports.empty());
    EXPECT_EQ(logged("Delay changed, moving read position to 106000"), 1);
}

TEST_F(RingReadTest, DelayChangeWithAnEmptyRing) {
    settle();
    config.settings.delaySeconds.store(2.0f);
    read(16);
    EXPECT_EQ(ring->readPos(), 0u);
    EXPECT_EQ(ring->reader.seenDelay, 2.0f);
    EXPECT_EQ(logged("Delay changed, moving read position to 0"), 0);
}

// At a delay change the run of consecutive timestamps from the read position
// is kept; a slot that breaks it goes, with every later one.
TEST_F(RingReadTest, DelayChangePrunesAfterABreak) {
    settle();
    for (std::uint32_t i = 0; i < 10; ++i) ring->slot(i).store(0.1f, 0.0f, 100 + i);
    ring->slot(10).store(0.1f, 0.0f, 500);
    ring->slot(11).store(0.1f, 0.0f, 501);
    ring->slot(kLen / 2 - 1).store(0.1f, 0.0f, 7);
    config.settings.delaySeconds.store(0.5f);
    read(0);
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_FALSE(ring->slot(i).empty()) << i;
    EXPECT_TRUE(ring->slot(10).empty());
    EXPECT_TRUE(ring->slot(11).empty());
    EXPECT_TRUE(ring->slot(kLen / 2 - 1).empty());
}

// The writer's re-centring request: with a dropout reset the silence before it
// is forgotten; the level supervision's request keeps it for the report.
TEST_F(RingReadTest, WriterRequestsAMove) {
    settle();
    read(1000);  // 1000 samples of silence so far
    ring->moveRead(50'000);
    write(50'000, 4096);  // carries the move out: write at 50,000, read half a ring behind
    read(4096);
    EXPECT_EQ(ring->readPos(), (50'000u + kLen / 2) % kLen + 4096u);
    EXPECT_EQ(ring->reader.generatedCount, 0u);
    EXPECT_FALSE(ring->reader.generating);
    EXPECT_EQ(logged("Moving read position as requested by writer - going to pos 242000"), 1);
}

}  // namespace
