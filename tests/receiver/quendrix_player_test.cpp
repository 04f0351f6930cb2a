// The player as the receiver's playout thread drives it: its state right after
// construction, which modulator each chunk reaches, the hold after a change of
// stream kind (it quiets the RDS feed's warnings), and what reset packets store
// into both modulators and the output ring.

#include "player/quendrix_player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "receiver/quendrix_receiver.h"
#include "net/transport_test_support.h"
#include "platform/aligned.h"
#include "receiver/support/silent_decoder.h"

namespace {

using ::testing::ElementsAreArray;

constexpr std::uint32_t kChunk = 1920;
constexpr Timestamp kFirstChunk = 50'000;

// One RDS sample per chunk, placed at the chunk's number, long before the
// stream: the active modulator always finds it late and says so, naming the
// chunk, unless it is held.
class LateRds final : public PlayoutRdsGenerator {
public:
    void generate(const RdsSideData*, float, Timestamp, std::uint32_t) override {
        out_.outputTimestamp = static_cast<Timestamp>(chunks.load());
        out_.count = 1;
        chunks.fetch_add(1);
    }
    RdsOutputRing& output() override { return out_; }
    std::atomic<int> chunks{0};

private:
    RdsOutputRing out_;
};

class PlayerRig {
public:
    PlayerRig() {
        player = platform::alignedShared<QuendrixPlayer>(&instance.config);
        QuendrixReceiver::Options options;
        options.runArrivalTimer = false;
        options.decoder = [](QuendrixInstanceConfig*, DecodedSampleRing* ring) {
            // Resets carry a pilot level other than the 0.09 the player starts with.
            return std::make_unique<playertest::SilentDecoder>(ring, kChunk, playertest::ResetHeader{0.125f, 1});
        };
        auto rds = std::make_unique<LateRds>();
        rds_ = rds.get();
        options.rdsGenerator = std::move(rds);
        receiver = std::make_unique<QuendrixReceiver>(player, &instance.config, std::move(options));
    }
    ~PlayerRig() { receiver.reset(); }

    // Plays chunks of a stream whose kind changes as `plusModes` says, one
    // chunk at a time, and stops the receiver.
    void play(const std::vector<bool>& plusModes) {
        receiver->start();
        for (std::size_t k = 0; k < plusModes.size(); ++k) {
            instance.config.plusMode.store(plusModes[k]);
            PacketRecord record;
            record.timestamp = kFirstChunk + k * kChunk;
            record.duration = kChunk;
            record.reset = k == 0;
            record.version = 3;
            record.payloadSize = 100;
            receiver->onPacket(record);
            // The chunk has read the stream kind once the generator saw it.
            ASSERT_TRUE(qxtest::waitUntil([&] { return rds_->chunks.load() == static_cast<int>(k + 1); }));
        }
        receiver->stop();
    }
    // Which chunks (0, 1, …) the RDS feed warned about.
    std::vector<int> warnedChunks() {
        std::vector<int> out;
        for (const auto& e : instance.drainLog()) {
            for (int k = 0; k < 16; ++k) {
                if (e.text.rfind("Skipping RDS block " + std::to_string(k) + ",", 0) == 0) out.push_back(k);
            }
        }
        return out;
    }

    nettest::RecordedInstance instance;
    std::shared_ptr<QuendrixPlayer> player;
    std::unique_ptr<QuendrixReceiver> receiver;

private:
    LateRds* rds_ = nullptr;
};

TEST(QuendrixPlayer, StartsInQuendrixPlusModeWithAnEmptyRing) {
    PlayerRig rig;
    QuendrixPlayer& p = *rig.player;
    EXPECT_TRUE(p.plusMode());
    EXPECT_EQ(p.switchCounter(), 0);
    EXPECT_EQ(p.streamSpeed(), -1.0);
    EXPECT_EQ(p.outputRing().pilotStep(), 0.09895833333333333);
    EXPECT_EQ(p.outputRing().pilotLevel(), 0.0f);
    EXPECT_EQ(p.outputRing().readPos(), 0u);
    EXPECT_EQ(p.outputRing().writePos(), 0u);
    for (std::uint32_t i : {0u, 1u, 1'000'000u, MpxOutputRing::kCapacity - 1}) {
        EXPECT_EQ(p.outputRing().slot(i).timestamp(), MpxOutputSlot::kEmpty) << i;
    }
    for (bool plus : {false, true}) {
        MPXModulator& m = p.modulator(plus);
        EXPECT_TRUE(m.streamReset());
        EXPECT_EQ(m.expectedTimestamp(), 0u);
        EXPECT_FLOAT_EQ(m.pilotLevel(), 0.09f);
    }
    EXPECT_EQ(p.modulator(false).geometry().frame, 1024u);
    EXPECT_EQ(p.modulator(true).geometry().frame, 8192u);
}

// With the test tone on, what the sound card gets is the tone of the generator
// that matches the stream kind, whatever the ring holds; off, the ring plays again.
TEST(QuendrixPlayer, TheFillPlaysTheTestToneOfTheStreamKind) {
    PlayerRig rig;
    QuendrixPlayer& p = *rig.player;
    RuntimeSettings& settings = rig.instance.config.settings;
    settings.testSignal.store(0);
    settings.testFrequency.store(1000.0f);
    settings.testToneEnabled.store(true);
    for (const bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "Quendrix+" : "normal");
        p.setPlusFlag(plus ? 1 : 0);
        // A generator of the same geometry, started at the same moment, makes the same samples.
        auto reference = platform::alignedNew<TestSignalGenerator>(
            &rig.instance.config, plus ? TestSignalGenerator::kPlusFrameLength : TestSignalGenerator::kNormalFrameLength);
        std::vector<float> expected(QuendrixPlayer::kBlock), played(QuendrixPlayer::kBlock);
        for (int block = 0; block < 3; ++block) {
            reference->pull(expected.data(), QuendrixPlayer::kBlock);
            p.fillOutput(played.data(), QuendrixPlayer::kBlock);
            ASSERT_THAT(played, ElementsAreArray(expected)) << "block " << block;
        }
        float peak = 0.0f;
        for (float v : played) peak = std::max(peak, std::abs(v));
        EXPECT_GT(peak, 0.01f);
    }
    settings.testToneEnabled.store(false);
    std::vector<float> played(QuendrixPlayer::kBlock, 1.0f);
    p.fillOutput(played.data(), QuendrixPlayer::kBlock);
    for (float v : played) ASSERT_LE(std::abs(v), 0.1f);  // the empty ring's generated pilot, at most
}

TEST(QuendrixPlayer, HoldsBothModulatorsAfterAChangeOfStreamKind) {
    struct Case {
        const char* name;
        std::vector<bool> plusModes;    // the stream's kind at each chunk
        std::vector<int> warned;        // chunks not held
        std::vector<bool> fedToPlus;    // which modulator each chunk reached
    };
    const Case cases[] = {
        {"a Quendrix+ stream", {true, true, true}, {0, 1, 2}, {true, true, true}},
        {"a normal stream", {false, false, false, false}, {2, 3}, {false, false, false, false}},
        {"normal, then Quendrix+", {false, false, false, true, true, true}, {2, 5}, {false, false, false, true, true, true}},
        {"two changes in a row", {false, true, true, true}, {3}, {false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerRig rig;
        rig.play(c.plusModes);
        QuendrixPlayer& p = *rig.player;
        EXPECT_EQ(p.plusMode(), c.plusModes.back());
        EXPECT_EQ(p.switchCounter(), 0);
        // Each modulator expects the chunk after the last one it was fed.
        for (bool plus : {false, true}) {
            Timestamp expected = 0;
            for (std::size_t k = 0; k < c.fedToPlus.size(); ++k) {
                if (c.fedToPlus[k] == plus) expected = kFirstChunk + (k + 1) * kChunk;
            }
            EXPECT_EQ(p.modulator(plus).expectedTimestamp(), expected) << (plus ? "Quendrix+" : "normal");
        }
        EXPECT_EQ(p.streamSpeed(), -1.0);
        EXPECT_THAT(rig.warnedChunks(), ElementsAreArray(c.warned));
    }
}

TEST(QuendrixPlayer, ResetPacketsReachBothModulatorsAndTheRing) {
    PlayerRig rig;
    rig.play({false});
    QuendrixPlayer& p = *rig.player;
    for (bool plus : {false, true}) EXPECT_EQ(p.modulator(plus).pilotLevel(), 0.125f);
    EXPECT_EQ(p.outputRing().pilotLevel(), 0.125f);
}

}  // namespace
