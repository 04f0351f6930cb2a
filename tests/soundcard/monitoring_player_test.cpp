// The monitoring player: its start state, the ring length and re-centring,
// the decoder's cadence, the de-emphasis table's rebuilds, the callback's
// steps, silence and volume, and the whole path (composite in through
// `process`, stereo out through the callback) measured by the numpy peer.

#include "soundcard/monitoring_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/logged_instance.h"
#include "output/support/composite_peer.h"
#include "output/support/mpxd_test_access.h"
#include "platform/real_fft.h"
#include "runtime/instance_config.h"
#include "soundcard/audio_callback_provider.h"

struct MonitoringPlayerTestAccess {
    static void place(MonitoringPlayer& p, std::uint64_t read, std::uint64_t write) {
        p.ringReadPosition_.store(read);
        p.ringWritePosition_.store(write);
    }
    static void fill(MonitoringPlayer& p, std::uint32_t first, std::uint32_t count, StereoFrame frame) {
        for (std::uint32_t i = 0; i < count; ++i) p.stereoRing_[first + i] = frame;
    }
    static MPXD& decoder(MonitoringPlayer& p) { return p.decoder_; }
};

namespace {

using Access = MonitoringPlayerTestAccess;

class MonitoringPlayerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { platform::RealFft::prepare(); }
    static void TearDownTestSuite() { platform::RealFft::release(); }

    MonitoringPlayerTest()
        : stream_(std::make_unique<AudioCallbackProvider>(2u, 192000u)),
          player_(MonitoringPlayer::create(stream_.get(), config())) {}

    QuendrixInstanceConfig* config() { return &instance_.config; }
    RuntimeSettings& settings() { return instance_.config.settings; }
    std::int64_t ahead() const { return static_cast<std::int64_t>(player_->ringWritePosition() - player_->ringReadPosition()); }
    std::vector<float> play(std::uint32_t frames) {
        std::vector<float> out(2 * std::size_t{frames}, 123.0f);
        EXPECT_EQ(player_->audioCallback(nullptr, out.data(), frames), -1);
        return out;
    }

    qxtest::LoggedInstance instance_;
    std::unique_ptr<AudioCallbackProvider> stream_;
    std::unique_ptr<MonitoringPlayer> player_;
};

TEST_F(MonitoringPlayerTest, StartsSilentOneSecondAheadWithItsCallbackBound) {
    EXPECT_EQ(player_->ringReadPosition(), 0u);
    EXPECT_EQ(player_->ringWritePosition(), 192'000u);
    for (std::uint32_t i = 0; i < MPXD::kMaxRecords; ++i) {
        const MpxdOutputFrame& f = player_->frames()[i];
        ASSERT_TRUE(f.left == 0 && f.right == 0 && f.quad == 0 && f.pilot == 0 && f.rds == 0 && f.composite == 1.0f) << i;
    }
    EXPECT_EQ(player_->decoder().outputRate(), 192'000u);
    EXPECT_EQ(player_->builtDeEmphasisMode(), 0);
    EXPECT_NEAR(player_->decoder().pilotLoop().quadratureScale(), 0.858402, 2e-7);

    // What plays first is the silent lead; a call for no frames writes nothing.
    for (const float v : play(4096)) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(play(0).empty());

    // The stream's callback is this player's.
    Access::place(*player_, 0, 20'000);
    Access::fill(*player_, 0, 20'000, StereoFrame{0.5f, -0.25f});
    std::vector<float> out(2 * 4096, 0.0f);
    stream_->invokeCallback(nullptr, out.data(), 4096);
    EXPECT_NEAR(out[2 * 2000], 0.5f, 1e-4);
    EXPECT_NEAR(out[2 * 2000 + 1], -0.25f, 1e-4);
    EXPECT_GE(player_->ringReadPosition(), 4096u);
}

// Length = 2 × Delay × rate within 1 … 1,728,000; a reset re-centres the
// writer half a length ahead of the reader.
TEST_F(MonitoringPlayerTest, RingLengthFollowsTheDelay) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, std::uint32_t> cases[] = {{1.0f, 384'000}, {0.022f, 8'448},   {4.5f, 1'728'000},
                                                     {9.0f, 1'728'000}, {0.0f, 1},        {1e-6f, 1},
                                                     {-1.0f, 1},       {nan, 1}};
    const std::vector<float> block(100, 0.0f);
    for (const auto& [delay, length] : cases) {
        SCOPED_TRACE(delay);
        settings().delaySeconds = delay;
        EXPECT_EQ(player_->ringLength(), length);
        Access::place(*player_, 5'000, 7'000);
        player_->process(block.data(), 100, true);
        EXPECT_EQ(ahead(), length / 2);
    }
}

TEST_F(MonitoringPlayerTest, ResetRecentresAndTheNextFrameLandsThere) {
    Access::place(*player_, 1'000'000, 1'000'500);
    const std::vector<float> block(4096, 0.3f);
    player_->process(block.data(), 4096, true);
    EXPECT_EQ(player_->ringWritePosition(), 1'192'000u + 3072u);
    // 1,192,000 mod 384,000: the frame starts at slot 40,000, faded in.
    EXPECT_EQ(player_->ringSlot(39'999).left, 0.0f);
    EXPECT_NEAR(player_->ringSlot(40'000 + 2000).left, 0.3f, 1e-3);
    EXPECT_NEAR(player_->ringSlot(40'000 + 3071).right, 0.3f, 1e-3);
    EXPECT_EQ(player_->ringSlot(40'000 + 3072).left, 0.0f);
}

// Blocks of 4096 into an empty decoder: one frame per 3072 samples, handed
// over in the call that completes it.
TEST_F(MonitoringPlayerTest, DrainsEveryFrameAsItCompletes) {
    const std::vector<float> block(4096, 0.1f);
    player_->process(block.data(), 4000, false);
    EXPECT_EQ(player_->ringWritePosition(), 192'000u);
    Access::place(*player_, 0, 0);
    auto fresh = MonitoringPlayer::create(stream_.get(), config());
    const std::uint64_t advances[] = {3072, 3072, 3072, 6144};
    const std::uint32_t waiting[] = {1024, 2048, 3072, 1024};
    for (int call = 0; call < 4; ++call) {
        const std::uint64_t before = fresh->ringWritePosition();
        fresh->process(block.data(), 4096, false);
        EXPECT_EQ(fresh->ringWritePosition() - before, advances[call]) << call;
        EXPECT_EQ(fresh->decoder().waitingInput(), waiting[call]) << call;
    }
}

TEST_F(MonitoringPlayerTest, DeEmphasisTableIsRebuiltOnlyOnAChange) {
    const std::vector<float> block(256, 0.0f);
    float* gains = MpxdTestAccess::deEmphasisGains(Access::decoder(*player_));
    const auto step = [&](std::int32_t setting) {
        settings().deemphasisMode = setting;
        player_->process(block.data(), 256, false);
    };
    step(1);
    EXPECT_EQ(player_->builtDeEmphasisMode(), 1);
    EXPECT_EQ(player_->decoder().deEmphasisMode(), 1);
    EXPECT_NEAR(gains[64], 0.7277f, 1e-4);
    gains[5] = 42.0f;  // a mark that only a rebuild removes
    step(1);
    EXPECT_EQ(gains[5], 42.0f);
    step(2);
    EXPECT_NEAR(gains[64], 0.5775f, 1e-4);
    EXPECT_NE(gains[5], 42.0f);
    step(0);
    EXPECT_EQ(player_->decoder().deEmphasisMode(), 0);
    gains[5] = 42.0f;
    step(3);  // also no de-emphasis: nothing to rebuild
    step(-1);
    EXPECT_EQ(gains[5], 42.0f);
    EXPECT_EQ(player_->builtDeEmphasisMode(), 0);
}

// 10,000 frames go in steps of 4096, 4096 and 1808. With 7,103 frames in the
// ring the first step takes about 4,100, the second finds too few and is
// silent without consuming anything, the third carries on where the first
// stopped.
TEST_F(MonitoringPlayerTest, CallbackStepsAndSilentUnderrun) {
    Access::place(*player_, 0, 7'103);
    Access::fill(*player_, 0, 7'103, StereoFrame{0.5f, -0.5f});
    const std::vector<float> out = play(10'000);
    for (std::uint32_t i = 0; i < 10'000; ++i) {
        const bool silent = i >= 4096 && i < 8192;
        const float left = out[2 * i];
        const float right = out[2 * i + 1];
        if (silent) {
            ASSERT_TRUE(left == 0.0f && right == 0.0f) << i;
        } else if (i >= 16) {  // the first taps reach into the history's silence
            ASSERT_NEAR(left, 0.5f, 1e-4) << i;
            ASSERT_NEAR(right, -0.5f, 1e-4) << i;
        }
    }
    const std::uint64_t taken = player_->ringReadPosition();
    EXPECT_GT(taken, 4096u + 1800u);
    EXPECT_LE(taken, 7'103u);
    // A consumed slot reads as silence until it is written again.
    EXPECT_EQ(player_->ringSlot(100).left, 0.0f);
    EXPECT_EQ(player_->ringSlot(static_cast<std::uint32_t>(taken)).left, 0.5f);
}

TEST_F(MonitoringPlayerTest, VolumeIsClampedToUnity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, float> cases[] = {{1.0f, 1.0f}, {1.5f, 1.0f}, {0.5f, 0.5f}, {-0.2f, 0.0f}, {nan, 0.0f}};
    for (const auto& [volume, gain] : cases) {
        SCOPED_TRACE(volume);
        auto player = MonitoringPlayer::create(stream_.get(), config());
        Access::place(*player, 0, 8'000);
        Access::fill(*player, 0, 8'000, StereoFrame{0.5f, -0.5f});
        settings().monitorVolume = volume;
        std::vector<float> out(2 * 4096);
        player->audioCallback(nullptr, out.data(), 4096);
        EXPECT_NEAR(out[2 * 3000], 0.5f * gain, 1e-4);
        EXPECT_NEAR(out[2 * 3000 + 1], -0.5f * gain, 1e-4);
    }
}

// The player's own playout and sound-card sides in turn, one block each, as
// the two threads would run them: a left-only and a right-only programme come
// out separated and at their level, and nothing complains about a buffer.
TEST_F(MonitoringPlayerTest, CompositeInStereoOut) {
    const peer::Folder folder("monitoring-path");
    const std::vector<double> tones{1000, 5000, 10000, 15000};
    settings().delaySeconds = 0.1f;
    for (const std::string side : {"--left", "--right"}) {
        SCOPED_TRACE(side);
        auto stream = std::make_unique<AudioCallbackProvider>(2u, 192000u);
        auto player = MonitoringPlayer::create(stream.get(), config());
        const peer::Composite composite = peer::generate(folder, side + " 1000,5000,10000,15000 --rds sin --seconds 1.2");
        std::vector<float> left, right, out(2 * 4096);
        for (std::size_t at = 0; at + 4096 <= composite.samples.size(); at += 4096) {
            player->process(composite.samples.data() + at, 4096, at == 0);
            stream->invokeCallback(nullptr, out.data(), 4096);
            for (std::size_t i = 0; i < 4096; ++i) {
                left.push_back(out[2 * i]);
                right.push_back(out[2 * i + 1]);
            }
        }
        for (const auto& [f, level] : peer::measure(folder, left, right, 76'800, tones)) {
            SCOPED_TRACE(f);
            const double wanted = side == "--left" ? level.left : level.right;
            const double other = side == "--left" ? level.right : level.left;
            EXPECT_NEAR(20 * std::log10(wanted / (0.9 * 0.2)), 0.0, 0.1);
            EXPECT_LT(20 * std::log10(other / wanted), -50.0);
        }
    }
    config()->logger.log(QuendrixLogger::kInfo, "path done");
    ASSERT_TRUE(instance_.sink->waitFor("path done"));
    EXPECT_EQ(instance_.sink->count("Buffer"), 0u);
}

// Samples that are not numbers in the composite: the ring stays finite and
// the decoder's loop restarts and locks again.
TEST_F(MonitoringPlayerTest, NotANumberNeverReachesTheRing) {
    const peer::Folder folder("monitoring-nan");
    peer::Composite composite = peer::generate(folder, "--left 1000 --seconds 0.5");
    composite.samples[20'000] = std::numeric_limits<float>::quiet_NaN();
    composite.samples[20'001] = std::numeric_limits<float>::infinity();
    composite.samples[20'002] = -std::numeric_limits<float>::infinity();
    Access::place(*player_, 0, 0);
    for (std::size_t at = 0; at + 4096 <= composite.samples.size(); at += 4096) {
        player_->process(composite.samples.data() + at, 4096, false);
        if (at == 20'480) {
            EXPECT_EQ(player_->decoder().pilotLoop().phase(), 0.0f);
            EXPECT_EQ(player_->decoder().pilotLoop().step(), MpxdPilotLoop::kMinStep);
        }
    }
    for (std::uint32_t slot = 0; slot < player_->ringWritePosition(); ++slot) {
        const StereoFrame f = player_->ringSlot(slot);
        ASSERT_TRUE(std::isfinite(f.left) && std::isfinite(f.right)) << slot;
    }
    EXPECT_NEAR(player_->decoder().pilotLoop().step(), 0.6217735, 1e-5);
}

}  // namespace
