// The sound-card lists and the default output on a JACK server: at 192 kHz
// its device carries the composite, at 48 kHz nothing does.

#include <gtest/gtest.h>

#include "soundcard/portaudio_soundcard_stream.h"
#include "soundcard/soundcard_enumerator.h"
#include "soundcard/support/jack_fixture.h"

namespace {

// Runs the enumerator, and one stream, against a real JACK server whose rate is set by the
// fixture: the default of JackTest here, 48000 in the second class. Each enumerator test builds a
// SoundcardEnumerator from the fixture's config and compares its lists, default output and refusal
// texts. The last test skips the enumerator and opens device 0 by index, as a saved setting would,
// then reads the retries from the log.
class JackAt192k : public sctest::JackTest {};

class JackAt48k : public sctest::JackTest {
protected:
    JackAt48k() : sctest::JackTest(48000) {}
};

TEST_F(JackAt192k, ListsTheServerInBothDirectionsAndChoosesItAsDefault) {
    SoundcardEnumerator enumerator(config());
    for (const std::int32_t direction : {SoundcardEnumerator::kOutput, SoundcardEnumerator::kInput}) {
        const auto list = enumerator.buildList(direction);
        ASSERT_EQ(list.size(), 1u) << direction;
        EXPECT_EQ(list[0].deviceIndex, 0);
        EXPECT_EQ(list[0].label, "system (JACK Audio Connection Kit)");
        EXPECT_EQ(list[0].key, "system (JACK Audio Connection Kit)");
    }
    // Direction 2 is neither output nor input and gives an empty list, not an error.
    EXPECT_TRUE(enumerator.buildList(2).empty());
    EXPECT_TRUE(enumerator.hasProHostApi());
    EXPECT_EQ(enumerator.findDefaultOutput(), 0);
    EXPECT_EQ(enumerator.rateRefusal("system (JACK Audio Connection Kit)"), "");
    EXPECT_EQ(enumerator.rateRefusal(""), "");
    // The server offers only device 0, so index 5 is refused with a log line.
    EXPECT_FALSE(enumerator.isSuitable(SoundcardEnumerator::kOutput, 5, nullptr, nullptr, true));
    EXPECT_TRUE(log().waitFor("Unknown audio device 5"));
}

TEST_F(JackAt48k, ACardThatRefuses192kHzIsNotListed) {
    SoundcardEnumerator enumerator(config());
    EXPECT_TRUE(enumerator.buildList(SoundcardEnumerator::kOutput).empty());
    EXPECT_TRUE(enumerator.buildList(SoundcardEnumerator::kInput).empty());
    // With no suitable device the result is -1, which cannot be mistaken for index 0.
    EXPECT_EQ(enumerator.findDefaultOutput(), -1);
    // It is there all the same, at the server's rate.
    const struct {
        const char* key;
        const char* refusal;
    } cases[] = {
        {"system (JACK Audio Connection Kit)", "The JACK server runs at 48000 Hz; the decoder needs 192000 Hz"},
        {"", "The JACK server runs at 48000 Hz; the decoder needs 192000 Hz"},
        {"system (ALSA)", ""},
        {"system", ""},
    };
    // A refusal needs the full label: the same name under ALSA, or without a host API, matches no
    // device and gives an empty text. Empty therefore means either accepted, as at 192 kHz, or not
    // found.
    for (const auto& c : cases) EXPECT_EQ(enumerator.rateRefusal(c.key), c.refusal) << c.key;
}

TEST_F(JackAt48k, ASavedDeviceThatNowRefuses192kHzSaysSoOnEveryAttempt) {
    PortAudioSoundcardStream stream(config(), 0, 1, 192000, StreamDirection::Output);
    stream.start();
    ASSERT_TRUE(log().waitFor("Failed to open soundcard - attempt #2"));
    EXPECT_EQ(log().count("Failed to open soundcard stream: Invalid sample rate"), 2u);
    // One attempt per wait of the loop: the second about a second after the first.
    const auto gap = log().firstAt("attempt #2") - log().firstAt("attempt #1");
    // The bounds leave room for scheduling around one second: a retry without a wait falls below
    // 800 ms, one that waits two seconds exceeds 1800 ms.
    EXPECT_GT(gap, std::chrono::milliseconds(800));
    EXPECT_LT(gap, std::chrono::milliseconds(1800));
    stream.stop();
    EXPECT_FALSE(stream.deviceOpen());
}

}  // namespace
