// The stream-synced output driven by hand: how a callback is cut into blocks,
// what it asks of the player, the pass-through of the test signal, the
// resampled path at equal speeds, the counter resets and its result; and the
// post-processing every block passes: tilt guard, volume and output tap.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "output/sample_hook.h"
#include "soundcard/audio_callback_provider.h"
#include "soundcard/stream_synced_soundcard_output.h"
#include "common/logged_instance.h"
#include "soundcard/support/source_player.h"

namespace {

// A stream driven by the test: its flags are set by hand and each call is one callback.
class HandStream final : public AudioCallbackProvider {
public:
    explicit HandStream(std::uint32_t channels = 1) : AudioCallbackProvider(channels, 192000) {}
    void flags(bool first, bool hickup) {
        isFirstCallback_.store(first);
        hasHadHickup_.store(hickup);
    }
    std::vector<float> call(std::uint32_t frames) {
        std::vector<float> out(static_cast<std::size_t>(frames) * channelCount(), -7.0f);
        invokeCallback(nullptr, out.data(), frames);
        return out;
    }
};

class RecordingHook final : public SampleHook {
public:
    void process(const float* samples, std::int32_t count) override {
        calls.push_back(count);
        received.insert(received.end(), samples, samples + count);
    }
    std::vector<std::int32_t> calls;
    std::vector<float> received;
};

float ramp(std::uint64_t n) { return static_cast<float>(n % 1000) / 1000.0f; }

struct Rig {
    explicit Rig(sctest::SourcePlayer::Signal signal = ramp, std::uint32_t channels = 1) : stream(channels) {
        hook = std::make_shared<RecordingHook>();
        instance.config.outputHook.set(hook);
        player = std::make_shared<sctest::SourcePlayer>(&instance.config, std::move(signal));
        output = std::make_unique<StreamSyncedSoundcardOutput>(&stream, player, &instance.config);
    }
    RuntimeSettings& settings() { return instance.config.settings; }

    qxtest::LoggedInstance instance;
    HandStream stream;
    std::shared_ptr<RecordingHook> hook;
    std::shared_ptr<sctest::SourcePlayer> player;
    std::unique_ptr<StreamSyncedSoundcardOutput> output;
};

TEST(StreamSyncedOutput, TestSignalPassesOneForOneInBlocksOf4096) {
    Rig rig;
    rig.settings().testToneEnabled.store(true);
    rig.player->recordCounts();
    const std::vector<float> out = rig.stream.call(10'000);
    EXPECT_EQ(rig.player->counts(), (std::vector<std::uint32_t>{4096, 4096, 1808}));
    for (std::uint32_t i = 0; i < 10'000; ++i) ASSERT_EQ(out[i], ramp(i)) << i;
    // Post-processing ran on each block: the tap saw every sample in runs of at most 2048.
    EXPECT_EQ(rig.hook->calls, (std::vector<std::int32_t>{2048, 2048, 2048, 2048, 1808}));
    EXPECT_EQ(rig.hook->received, std::vector<float>(out.begin(), out.end()));
    // The resampler's ring did not move.
    EXPECT_EQ(rig.output->resampler().resample().writeIndex(), 0);
}

TEST(StreamSyncedOutput, FollowingAtEqualSpeedsDelaysTheSourceByTheFilterOnly) {
    Rig rig([](std::uint64_t n) { return static_cast<float>(std::sin(0.001 * static_cast<double>(n))); });
    std::vector<float> played;
    for (int c = 0; c < 40; ++c) {
        const std::vector<float> out = rig.stream.call(1024);
        played.insert(played.end(), out.begin(), out.end());
    }
    EXPECT_EQ(rig.output->resampler().resample().step(), 1.0f);
    // Output frame i is input sample i (the read position starts at frame 0):
    // the first block's first frames read the ring's silent past.
    for (std::size_t i = 1024; i < played.size(); ++i) {
        ASSERT_NEAR(played[i], std::sin(0.001 * static_cast<double>(i)), 2e-6) << i;
    }
    // About one surplus frame stays buffered: the player is never far ahead.
    EXPECT_NEAR(static_cast<double>(rig.player->position()), static_cast<double>(played.size()) + 7.0, 2.0);
}

TEST(StreamSyncedOutput, CountersResetOnFirstCallbackAndHickupAndTheResultFollowsTheFill) {
    Rig rig;
    auto* log = rig.instance.sink.get();
    rig.stream.flags(true, false);
    rig.stream.call(0);  // a callback of 0 frames still resets and records
    EXPECT_TRUE(log->waitFor("Resetting soundcard speed counter (isFirstCallback: true, hasHadHickup: false)"));
    EXPECT_EQ(rig.player->fills(), 0u);
    EXPECT_TRUE(rig.hook->calls.empty());
    EXPECT_EQ(rig.output->speedEstimator().skipCount(), 127);
    EXPECT_FALSE(rig.output->lastFillOk());

    rig.stream.call(1024);
    EXPECT_TRUE(rig.output->lastFillOk());
    rig.stream.flags(false, true);
    rig.stream.call(1024);
    EXPECT_TRUE(log->waitFor("Resetting soundcard speed counter (isFirstCallback: false, hasHadHickup: true)"));
    EXPECT_EQ(log->count("Resetting soundcard speed counter"), 2u);

    // Following: the result is 0; without it, the first block's fill result.
    EXPECT_EQ(rig.output->audioCallback(nullptr, std::vector<float>(512).data(), 512), 0);
    rig.settings().adaptiveResampling.store(false);
    const std::uint64_t position = rig.player->position();
    EXPECT_EQ(rig.output->audioCallback(nullptr, std::vector<float>(512).data(), 512),
              static_cast<std::int64_t>(position));
    rig.player->setWhole(false);
    EXPECT_EQ(rig.output->audioCallback(nullptr, std::vector<float>(512).data(), 512), -1);
    EXPECT_FALSE(rig.output->lastFillOk());
}

TEST(PostProcessing, VolumeIsClampedAndSilencesANumberThatIsNot) {
    struct Case {
        float volume;
        float gain;
    };
    for (const Case c : {Case{1.5f, 1.0f}, Case{-0.5f, 0.0f}, Case{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                         Case{0.25f, 0.25f}, Case{1.0f, 1.0f}}) {
        SCOPED_TRACE(c.volume);
        Rig rig;
        rig.settings().testToneEnabled.store(true);
        rig.settings().fmVolume.store(c.volume);
        const std::vector<float> out = rig.stream.call(3000);
        for (std::uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(out[i], ramp(i) * c.gain) << i;
    }
}

TEST(PostProcessing, NoSampleBeyondFullScaleOrNotFiniteReachesTheCardOrTheTap) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float above = std::nextafter(4e9f, 1e10f);  // 4,000,000,256
    const float justOver = std::nextafter(1.0f, 2.0f);
    const std::vector<float> source = {0.5f,  nan,  inf,   -inf,      4e9f,      above, -4e9f,
                                       -above, 1.0f, -1.0f, justOver, -justOver, 1.24e38f, -0.999f};
    for (const bool tilt : {true, false}) {
        SCOPED_TRACE(tilt);
        Rig rig([&source](std::uint64_t n) { return source[n % source.size()]; });
        rig.settings().testToneEnabled.store(true);
        rig.settings().tiltEnabled.store(tilt);
        const std::vector<float> out = rig.stream.call(static_cast<std::uint32_t>(source.size()));
        // Tilt at its default RC passes what it keeps bit for bit; its own
        // guard drops what lies beyond +-4e9 before the output's holds the
        // rest at full scale.
        const float big = tilt ? 0.0f : 1.0f;
        const std::vector<float> expected = {0.5f, 0, 0, 0, 1, big, -1, -big, 1, -1, 1, -1, tilt ? 0.0f : 1.0f, -0.999f};
        EXPECT_EQ(out, expected);
        EXPECT_EQ(std::vector<float>(rig.hook->received.begin(), rig.hook->received.end()), expected);
    }
}

TEST(PostProcessing, StereoChannelsAreFilteredApartAndTheTapGetsChannelZero) {
    Rig rig(ramp, 2);
    std::vector<float> block(2 * 5000);
    for (std::size_t i = 0; i < 5000; ++i) {
        block[2 * i] = 0.5f;
        block[2 * i + 1] = 0.0f;
    }
    rig.settings().tiltEnabled.store(true);
    rig.settings().tiltRc.store(0.5f);  // an active filter, lifting the lowest frequencies
    rig.output->postProcess(block.data(), 5000);
    EXPECT_EQ(rig.hook->calls, (std::vector<std::int32_t>{2048, 2048, 904}));
    for (std::size_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(rig.hook->received[i], block[2 * i]) << i;
        ASSERT_EQ(block[2 * i + 1], 0.0f) << i;  // the left channel's state never leaks across
    }
    EXPECT_GT(block[2 * 4999], 0.5f);
}

}  // namespace
