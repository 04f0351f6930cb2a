// A sound-card stream on a JACK server of the test's own: opening and the
// confirmation a second later, a device that is not there, moving to another
// device, the watchdog when the server stops calling, stopping, and many
// start/stop cycles.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/wait.h"
#include "soundcard/portaudio_soundcard_stream.h"
#include "runtime/support/fake_message_list.h"
#include "soundcard/support/jack_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SoundcardStreamTest : public sctest::JackTest {
protected:
    std::unique_ptr<PortAudioSoundcardStream> makeStream(std::int32_t device) {
        auto stream = std::make_unique<PortAudioSoundcardStream>(config(), device, 1, 192000, StreamDirection::Output);
        stream->setCallback([this, s = stream.get()](const float*, float* out, std::uint32_t frames) -> std::int64_t {
            for (std::uint32_t i = 0; i < frames; ++i) out[i] = 0.0f;
            if (s->isFirstCallback()) firstCallbacks_.fetch_add(1);
            frames_.fetch_add(frames);
            return 0;
        });
        return stream;
    }
    bool waitForFrames(std::uint64_t atLeast, std::chrono::milliseconds limit = 5000ms) {
        return qxtest::waitUntil([&] { return frames_.load() >= atLeast; }, limit);
    }

    std::atomic<std::uint64_t> frames_{0};
    std::atomic<int> firstCallbacks_{0};
};

TEST_F(SoundcardStreamTest, OpensTheDeviceConfirmsItAndStopsCleanly) {
    auto stream = makeStream(0);
    const auto started = Clock::now();
    stream->start();
    EXPECT_TRUE(log().waitFor("Opening output device #0 (\"system\" @ JACK Audio Connection Kit)"));
    ASSERT_TRUE(log().waitFor("Successfully opened sound card"));
    const auto confirmed = log().firstAt("Successfully opened sound card") - started;
    EXPECT_GT(confirmed, 900ms);
    EXPECT_LT(confirmed, 2500ms);
    ASSERT_TRUE(waitForFrames(192000 / 2));
    EXPECT_EQ(firstCallbacks_.load(), 1);
    EXPECT_EQ(stream->channelCount(), 1u);

    const auto stopping = Clock::now();
    stream->stop();
    EXPECT_LT(Clock::now() - stopping, 1500ms);
    EXPECT_FALSE(stream->started());
    EXPECT_FALSE(stream->deviceOpen());
    const std::uint64_t after = frames_.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(frames_.load(), after);
    EXPECT_TRUE(log().waitFor("Soundcard callback loop stopped"));
    EXPECT_EQ(log().count("Closing soundcard stream..."), 1u);

    // Stopping again, or a stream never started, changes nothing.
    stream->stop();
    makeStream(0)->stop();
    EXPECT_EQ(log().count("Soundcard callback loop stopped"), 1u);
}

// A device that is not there is said once, with what to do; the attempts go
// on (four, a re-initialisation, four again), their lines once a minute and
// their status messages each time. No stream was opened: the watchdog, which
// watches an open stream, says nothing in the 8 s past its 5 s.
TEST_F(SoundcardStreamTest, AMissingDeviceIsSaidOnceWithWhatToDoAndRetriedQuietly) {
    rttest::FakeMessageList messages;
    config()->statusMessages.attach(&messages);
    const auto series = [&messages] {
        int n = 0;
        for (const std::string& body : messages.bodies()) n += body.rfind("Failed to open soundcard after 4 attempts", 0) == 0;
        return n;
    };
    auto stream = makeStream(99);
    stream->start();
    ASSERT_TRUE(log().waitFor("Failed to open soundcard after 4 attempts", 1, 8000ms));
    EXPECT_TRUE(log().waitFor("Attempting to re-initialize soundcards"));
    EXPECT_TRUE(qxtest::waitUntil([&] { return series() >= 2; }, 8000ms));
    stream->stop();
    EXPECT_EQ(log().count("No sound card: it plays as soon as the card is there (a JACK server started later too), "
                          "or choose a card under FM output (Device ID); until then the attempts to open it are "
                          "logged once a minute"),
              1u);
    for (const char* once : {"Failed to open soundcard - attempt #", "Invalid device index for output: 99",
                             "Invalid sound device requested - device not found",
                             "Failed to open soundcard after 4 attempts", "Attempting to re-initialize soundcards"}) {
        EXPECT_EQ(log().count(once), 1u) << once;
    }
    EXPECT_EQ(frames_.load(), 0u);
    EXPECT_EQ(log().count("Audio callback watchdog timeout"), 0u);
    int watchdogMessages = 0;
    for (const std::string& body : messages.bodies()) {
        watchdogMessages += body.find("Audio callback watchdog timeout") != std::string::npos;
    }
    EXPECT_EQ(watchdogMessages, 0);
}

// A device the settings name that the index does not reach: after a failed
// series the library scans the devices anew (no stream of it is open) and the
// stream opens the device of that name, saying so once; a name no device has
// finds nothing. (The default device, with no name, is the end-to-end tests'.)
TEST_F(SoundcardStreamTest, ADeviceNotThereIsFoundByItsNameAfterANewScan) {
    struct Case {
        const char* name;
        bool found;
    };
    for (const Case& c : {Case{"system (JACK Audio Connection Kit)", true}, Case{"Gone card (ALSA)", false}}) {
        SCOPED_TRACE(c.name);
        log().clear();
        frames_.store(0);
        config()->settings.setText(RuntimeSettings::kFmDeviceName, c.name);
        auto stream = makeStream(99);
        stream->setDeviceNameSetting(RuntimeSettings::kFmDeviceName);
        stream->start();
        ASSERT_TRUE(log().waitFor("Attempting to re-initialize soundcards", 1, 8000ms));
        if (c.found) {
            ASSERT_TRUE(log().waitFor("Sound card found: system (JACK Audio Connection Kit)", 1, 2000ms));
            ASSERT_TRUE(waitForFrames(192000 / 4));
            EXPECT_EQ(stream->deviceIndex(), 0);
            EXPECT_TRUE(log().waitFor("Successfully opened sound card", 1, 2500ms));
        } else {
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(frames_.load(), 0u);
            EXPECT_EQ(stream->deviceIndex(), 99);
        }
        stream->stop();
        EXPECT_EQ(log().count("Sound card found"), c.found ? 1u : 0u);
    }
}

TEST_F(SoundcardStreamTest, ChangingTheDeviceReopensAtOnce) {
    auto stream = makeStream(99);
    stream->start();
    ASSERT_TRUE(log().waitFor("Failed to open soundcard - attempt #1"));
    const auto changed = Clock::now();
    stream->changeDevice(0);
    ASSERT_TRUE(log().waitFor("Opening output device #0"));
    EXPECT_LT(log().firstAt("Opening output device #0") - changed, 500ms);
    EXPECT_TRUE(waitForFrames(192000 / 4));
    EXPECT_EQ(stream->deviceIndex(), 0);
    // The same device again restarts the stream there.
    stream->requestRestart();
    EXPECT_TRUE(log().waitFor("Opening output device #0", 2));
    qxtest::waitUntil([&] { return firstCallbacks_.load() >= 2; }, 3s);
    EXPECT_EQ(firstCallbacks_.load(), 2);
    stream->stop();
}

TEST_F(SoundcardStreamTest, WatchdogReopensWhenCallbacksStop) {
    auto stream = makeStream(0);
    stream->start();
    ASSERT_TRUE(waitForFrames(192000 / 4));
    server_->freeze();
    std::this_thread::sleep_for(6s);
    server_->thaw();
    EXPECT_TRUE(log().waitFor("Audio callback watchdog timeout. No data flow detected for "));
    EXPECT_TRUE(log().waitFor("Opening output device #0", 2, 15000ms));
    const std::uint64_t resumed = frames_.load();
    EXPECT_TRUE(waitForFrames(resumed + 192000 / 4, 10000ms));
    stream->stop();
}

TEST_F(SoundcardStreamTest, StartAndStopCyclesEndEveryThread) {
    auto stream = makeStream(0);
    for (int i = 0; i < 200; ++i) {
        stream->start();
        if (i % 50 == 49) std::this_thread::sleep_for(50ms);  // now and then with the device open
        stream->stop();
        ASSERT_FALSE(stream->loopRunning());
    }
    EXPECT_FALSE(stream->deviceOpen());
    EXPECT_EQ(log().count("Failed to join thread"), 0u);
}

}  // namespace
