// The modulator's read-out and the player's output step: the compensation of
// the first block after a reset, the fade-in from a pilot generated on the
// block's own phases (against an independent sine), what reaches the output
// ring, samples that are not numbers, and the monitoring stream following its
// settings.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "common/logged_instance.h"
#include "platform/aligned.h"
#include "player/modulator_rig.h"
#include "player/quendrix_player.h"
#include "soundcard/monitoring_input.h"

namespace {

using playertest::Access;
using playertest::ModulatorRig;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void put(MPXModulator& m, const std::vector<float>& composite, const std::vector<float>& phases) {
    Access::output(m).write(composite.data(), static_cast<std::uint32_t>(composite.size()));
    Access::phaseOutput(m).write(phases.data(), static_cast<std::uint32_t>(phases.size()));
}

TEST(ReadOutput, TakesWhatBothBuffersHold) {
    ModulatorRig rig;
    MPXModulator& m = *rig.modulator;
    std::vector<float> composite(4096), phases(4096);
    Timestamp first = 99;
    EXPECT_EQ(m.readOutput(composite.data(), phases.data(), &first, 4096), 0u);
    EXPECT_EQ(first, 0u);
    EXPECT_TRUE(m.streamReset());  // nothing read, nothing compensated yet

    m.reset(4'294'967'000u);
    put(m, std::vector<float>(600, 0.001f), std::vector<float>(512, 0.25f));
    EXPECT_EQ(m.readOutput(composite.data(), phases.data(), &first, 4096), 512u);
    EXPECT_EQ(Access::output(m).available(), 88u);
    EXPECT_EQ(first, 4'294'967'000u);
    EXPECT_EQ(m.outputTimestamp(), 216u);  // wraps at 2^32
    EXPECT_TRUE(m.streamReset());  // the output step clears it
}

TEST(ReadOutput, CompensatesTheFirstBlockAfterAReset) {
    ModulatorRig rig(MPXModulator::kPlusGeometry);
    MPXModulator& m = *rig.modulator;
    m.reset(4'294'967'000u);
    std::vector<float> in(4096, 3.0f), phases(4096);
    for (std::size_t i = 0; i < phases.size(); ++i) phases[i] = static_cast<float>(i) / 4096.0f;
    in[0] = 0.000004f;
    in[1] = 0.5f;
    in[2] = -0.5f;
    in[3] = kNaN;
    in[255] = 0.3f;
    in[600] = kNaN;
    put(m, in, phases);
    std::vector<float> composite(4096), gotPhases(4096);
    Timestamp first = 0;
    ASSERT_EQ(m.readOutput(composite.data(), gotPhases.data(), &first, 4096), 4096u);
    EXPECT_EQ(first, 4'294'967'000u);
    EXPECT_EQ(m.outputTimestamp(), 3'800u);  // wraps at 2^32
    EXPECT_NEAR(composite[0], 0.4f, 1e-6f);   // x 100,000
    EXPECT_EQ(composite[1], 1.0f);
    EXPECT_EQ(composite[2], -1.0f);
    EXPECT_EQ(composite[3], -1.0f);  // the upper limit goes first
    EXPECT_NEAR(composite[255], 0.603f, 1e-3f);
    EXPECT_EQ(composite[511], 1.0f);  // 3.0 scaled by about 1.0, held
    EXPECT_EQ(composite[512], 3.0f);  // beyond the edge: untouched, even out of range
    EXPECT_TRUE(std::isnan(composite[600]));
    EXPECT_EQ(gotPhases, phases);

    // Once the flag is down, blocks pass unchanged.
    m.clearStreamReset();
    put(m, std::vector<float>(512, 0.000004f), std::vector<float>(512, 0.5f));
    ASSERT_EQ(m.readOutput(composite.data(), gotPhases.data(), &first, 300), 300u);
    EXPECT_EQ(composite[0], 0.000004f);
    EXPECT_EQ(first, 3'800u);
}

// --- the output step ---

class FakeStream : public AudioCallbackProvider {
public:
    explicit FakeStream(std::int32_t device) : device_(device) {}
    void start() override {
        ++starts;
        started_ = true;
    }
    void stop() override {
        ++stops;
        ++*stopCount;
        started_ = false;
    }
    bool started() const override { return started_; }
    std::int32_t deviceIndex() const override { return device_; }
    void changeDevice(std::int32_t index) override {
        device_ = index;
        moves.push_back(index);
    }
    int starts = 0;
    int stops = 0;
    std::shared_ptr<int> stopCount = std::make_shared<int>(0);  // outlives the stream
    std::vector<std::int32_t> moves;

private:
    bool started_ = false;
    std::int32_t device_;
};

class FakeMonitor : public MonitoringInput {
public:
    void process(const float* composite, std::uint32_t count, bool reset) override {
        blocks.emplace_back(composite, composite + count);
        resets.push_back(reset);
    }
    std::vector<std::vector<float>> blocks;
    std::vector<bool> resets;
};

class OutputStep : public ::testing::Test {
protected:
    void make(std::int32_t streamDevice = 3) {
        auto streamOwner = std::make_unique<FakeStream>(streamDevice);
        auto monitorOwner = std::make_unique<FakeMonitor>();
        stream = streamOwner.get();
        monitor = monitorOwner.get();
        QuendrixPlayer::Options options;
        options.monitoringStream = std::move(streamOwner);
        options.monitoringPlayer = std::move(monitorOwner);
        player = platform::alignedNew<QuendrixPlayer>(&config, std::move(options));
        for (bool plus : {false, true}) {
            player->modulator(plus).setPilotLevel(0.09f);
            player->modulator(plus).setPilotOn(true);
        }
    }
    // n samples of composite `value` on a locked pilot's phases from `from`.
    void give(bool plus, std::uint32_t n, float value = 0.5f, std::uint64_t from = 0) {
        std::vector<float> composite(n, value), phases(n);
        for (std::uint32_t i = 0; i < n; ++i) phases[i] = static_cast<float>(phaseAt(from + i));
        put(player->modulator(plus), composite, phases);
    }
    static double phaseAt(std::uint64_t sample) {
        const double x = static_cast<double>(sample) * 19000.0 / 192000.0;
        return x - std::floor(x);
    }
    static double pilot(std::uint64_t sample) { return 0.09 * std::sin(2.0 * std::numbers::pi * phaseAt(sample)); }
    // Sample i of the first block after a reset as the read-out hands it on:
    // the window's rising edge scaled back, held to full scale.
    double compensated(bool plus, std::uint32_t i, float value) {
        if (i >= 512) return value;
        return std::min(1.0f, value * player->modulator(plus).windows().inverseCombinedWindow()[i]);
    }
    std::vector<float> ringComposite(std::uint32_t from, std::uint32_t n) {
        std::vector<float> out;
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(player->outputRing().slot(from + i).composite());
        return out;
    }
    int logged(const std::string& text) {
        return qxtest::countLines(instance.drainLog(), text);
    }

    qxtest::LoggedInstance instance;
    QuendrixInstanceConfig& config = instance.config;
    FakeStream* stream = nullptr;
    FakeMonitor* monitor = nullptr;
    platform::AlignedPtr<QuendrixPlayer> player;
};

// Quendrix+ at start-up, a whole block of 4096: faded throughout, weight
// i/4096 on the composite; the next block plays as it is.
TEST_F(OutputStep, FirstBlockFadesInFromTheGeneratedPilot) {
    make();
    ASSERT_TRUE(player->plusMode());
    player->outputStep();  // nothing to read: no fade, no message, the flag stays
    give(true, 8192);
    player->outputStep();
    player->outputStep();
    const std::vector<float> ring = ringComposite(0, 8192);
    for (std::uint32_t i = 0; i < 4096; ++i) {
        const double w = i / 4096.0;
        ASSERT_NEAR(ring[i], w * compensated(true, i, 0.5f) + (1.0 - w) * pilot(i), 2e-6) << i;
    }
    for (std::uint32_t i = 4096; i < 8192; ++i) ASSERT_EQ(ring[i], 0.5f) << i;
    EXPECT_EQ(player->outputRing().slot(4095).pilotPhase(), static_cast<float>(phaseAt(4095)));
    EXPECT_EQ(player->outputRing().slot(8191).timestamp(), 8191);
    EXPECT_FALSE(player->modulator(true).streamReset());
    EXPECT_EQ(logged("Stream reset - Resuming playback"), 1);
}

// A normal stream fades over 1024 samples; a block of one sample is the pilot alone.
TEST_F(OutputStep, NormalStreamFadesOverItsFrame) {
    make();
    player->setPlusFlag(0);
    give(false, 1, 0.5f, 5);
    player->outputStep();
    player->modulator(false).reset(1);
    give(false, 4096, 0.5f, 1);
    player->outputStep();
    const std::vector<float> ring = ringComposite(0, 4097);
    EXPECT_NEAR(ring[0], pilot(5), 1e-7);
    for (std::uint32_t i = 0; i < 1024; ++i) {
        const double w = i / 1024.0;
        ASSERT_NEAR(ring[1 + i], w * compensated(false, i, 0.5f) + (1.0 - w) * pilot(1 + i), 2e-6) << i;
    }
    for (std::uint32_t i = 1024; i < 4096; ++i) ASSERT_EQ(ring[1 + i], 0.5f) << i;
    EXPECT_EQ(logged("Stream reset - Resuming playback"), 2);
}

// A stream without a pilot (its header's pilot gain set all the same) fades in
// from silence, and the ring learns that its samples carry no pilot.
TEST_F(OutputStep, StreamWithoutPilotFadesInFromSilence) {
    make();
    player->modulator(true).setPilotOn(false);
    give(true, 4096);
    player->outputStep();
    const std::vector<float> ring = ringComposite(0, 4096);
    for (std::uint32_t i = 0; i < 4096; ++i) {
        ASSERT_NEAR(ring[i], (i / 4096.0) * compensated(true, i, 0.5f), 2e-6) << i;
    }
    EXPECT_FALSE(player->outputRing().slot(0).pilotOn());
    EXPECT_TRUE(player->outputRing().slot(4096).empty());
}

TEST_F(OutputStep, SamplesThatAreNotNumbersBecomeSilence) {
    make();
    config.settings.monitorEnabled.store(true);
    player->modulator(true).clearStreamReset();
    for (int block = 0; block < 3; ++block) {
        std::vector<float> composite(4096, 0.5f), phases(4096, 0.0f);
        if (block < 2) composite[7] = kNaN;
        if (block < 2) composite[9] = std::numeric_limits<float>::infinity();
        put(player->modulator(true), composite, phases);
        player->outputStep();
    }
    EXPECT_EQ(player->outputRing().slot(7).composite(), 0.0f);
    EXPECT_EQ(player->outputRing().slot(4096 + 9).composite(), 0.0f);
    EXPECT_EQ(monitor->blocks[1][7], 0.0f);
    EXPECT_EQ(logged("Composite samples that are not numbers play as silence"), 1);  // once per run
}

// The monitoring stream follows "Demodulate output" and "Device ID" at every
// step that yields samples.
TEST_F(OutputStep, MonitoringFollowsItsSettings) {
    struct Row {
        bool on;
        bool started;
        std::int32_t setting;  // the stream is on device 3
        int starts;
        int stops;
        std::vector<std::int32_t> moves;
        bool fed;
    };
    const Row rows[] = {
        {false, false, 5, 0, 0, {}, false}, {false, true, 5, 0, 1, {}, false},
        {true, false, -1, 0, 0, {}, true},  {true, false, 3, 1, 0, {}, true},
        {true, false, 5, 1, 0, {5}, true},  {true, true, 3, 0, 0, {}, true},
        {true, true, -1, 0, 0, {}, true},   {true, true, 5, 0, 0, {5}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "on " << row.on << ", started " << row.started << ", device "
                                          << row.setting);
        QuendrixInstanceConfig local;
        auto streamOwner = std::make_unique<FakeStream>(3);
        auto monitorOwner = std::make_unique<FakeMonitor>();
        FakeStream& s = *streamOwner;
        FakeMonitor& mon = *monitorOwner;
        if (row.started) s.start();
        s.starts = 0;
        QuendrixPlayer::Options options;
        options.monitoringStream = std::move(streamOwner);
        options.monitoringPlayer = std::move(monitorOwner);
        auto p = platform::alignedNew<QuendrixPlayer>(&local, std::move(options));
        local.settings.monitorEnabled.store(row.on);
        local.settings.monitorDevice.store(row.setting);
        put(p->modulator(true), std::vector<float>(100, 0.5f), std::vector<float>(100, 0.0f));
        p->outputStep();
        EXPECT_EQ(s.starts, row.starts);
        EXPECT_EQ(s.stops, row.stops);
        EXPECT_EQ(s.moves, row.moves);
        EXPECT_EQ(mon.blocks.size(), row.fed ? 1u : 0u);
        if (row.fed) {
            EXPECT_TRUE(mon.resets[0]);
        }
        p->outputStep();  // nothing to read: nothing happens
        EXPECT_EQ(s.starts, row.starts);
        EXPECT_EQ(s.moves.size(), row.moves.size());
    }
}

TEST_F(OutputStep, MonitoringAndRingGetTheSameFadedBlock) {
    make();
    config.settings.monitorEnabled.store(true);
    config.settings.monitorDevice.store(3);
    give(true, 4096);
    player->outputStep();
    ASSERT_EQ(monitor->blocks.size(), 1u);
    EXPECT_EQ(monitor->blocks[0], ringComposite(0, 4096));
    EXPECT_EQ(stream->starts, 1);
    const std::shared_ptr<int> stops = stream->stopCount;
    player.reset();  // the started stream is stopped on the way out
    EXPECT_EQ(*stops, 1);
}

}  // namespace
