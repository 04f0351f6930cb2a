// The monitoring path on a sound card: a JACK server on the dummy backend at
// 192 kHz, the monitoring stream opened on it, the player fed with a stereo
// composite in real time, and the two ports recorded by a JACK client of the
// test's own and measured by the numpy peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "output/support/composite_peer.h"
#include "platform/real_fft.h"
#include "soundcard/monitoring_player.h"
#include "soundcard/portaudio_soundcard_stream.h"
#include "soundcard/support/jack_fixture.h"

namespace {

using namespace std::chrono_literals;

// A sanitized build decodes slower than real time: there the test shows that
// the path plays, without races, but not how well.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kFullSpeed = false;
#else
constexpr bool kFullSpeed = true;
#endif

class MonitoringJackTest : public sctest::JackTest {
protected:
    static void SetUpTestSuite() { platform::RealFft::prepare(); }
    static void TearDownTestSuite() { platform::RealFft::release(); }
};

// Left carries 1 and 10 kHz, right 5 and 15 kHz: each arrives on its own
// port at 0.9 of its level, at least 50 dB down on the other.
TEST_F(MonitoringJackTest, StereoArrivesSeparatedAndAtItsLevel) {
    const peer::Folder folder("monitoring-jack");
    const peer::Composite composite =
        peer::generate(folder, "--left 1000,10000 --right 5000,15000 --rds sin --seconds 6");
    auto stream = std::make_unique<PortAudioSoundcardStream>(config(), 0, 2, 192000, StreamDirection::Output);
    auto player = MonitoringPlayer::create(stream.get(), config());
    stream->start();
    ASSERT_TRUE(log().waitFor("Successfully opened sound card"));

    // The playout thread's part, at the card's pace as a stream that follows
    // it would be: the ring is kept at the half-full mark it starts at.
    constexpr std::uint64_t kHalfRing = 192'000;
    std::atomic<bool> recorded{false};
    std::thread playout([&] {
        std::size_t at = 0;
        while (!recorded && at + 4096 <= composite.samples.size()) {
            if (player->ringWritePosition() - player->ringReadPosition() < kHalfRing) {
                player->process(composite.samples.data() + at, 4096, false);
                at += 4096;
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
    });
    // Past the silent lead the ring starts with.
    qxtest::waitUntil([&] { return player->ringReadPosition() >= kHalfRing + 48'000; }, 10s);
    const auto left = folder.path() / "played-left.f32";
    const auto right = folder.path() / "played-right.f32";
    peer::run("record " + server_->name() + " 'quendrix:.*' 2 " + left.string() + " " + right.string());
    recorded = true;
    playout.join();
    stream->stop();

    const std::vector<float> l = peer::readFile<float>(left);
    const std::vector<float> r = peer::readFile<float>(right);
    if (!kFullSpeed) {
        EXPECT_GT(*std::max_element(l.begin(), l.end()), 0.1f);
        EXPECT_GT(*std::max_element(r.begin(), r.end()), 0.1f);
        return;
    }
    // A non-real-time server on a busy machine may drop a period now and then.
    const auto levels = peer::measure(folder, l, r, 0, {1000, 5000, 10000, 15000}, 9'600);
    for (const auto& [f, level] : levels) {
        SCOPED_TRACE(f);
        const bool onLeft = f == 1000 || f == 10000;
        const double wanted = onLeft ? level.left : level.right;
        const double other = onLeft ? level.right : level.left;
        EXPECT_NEAR(20 * std::log10(wanted / (0.9 * 0.2)), 0.0, 0.1);
        EXPECT_LT(20 * std::log10(other / wanted), -50.0);
    }
}

}  // namespace
