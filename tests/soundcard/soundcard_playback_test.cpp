// What the stream-synced output plays on a JACK server, recorded by a client
// of the test's own: a test source of pilot and tone arrives at its frequency
// and levels, with not-a-number samples removed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "soundcard/portaudio_soundcard_stream.h"
#include "soundcard/stream_synced_soundcard_output.h"
#include "soundcard/support/jack_fixture.h"
#include "soundcard/support/source_player.h"

namespace {

using namespace std::chrono_literals;

// Runs the recorder and returns its key=value pairs.
std::map<std::string, std::string> record(const std::string& server, double seconds) {
    // The single quotes keep the shell from expanding the port pattern. Sending stderr into the
    // pipe puts the recorder's error messages into the text as well.
    const std::string command = std::string(QX_PYTHON) + " " + QX_TESTS_DIR + "/soundcard/support/jack_record.py " +
                                server + " 'quendrix:.*' " + std::to_string(seconds) + " 2>&1";
    std::map<std::string, std::string> values;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return values;
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
    std::istringstream in(text);
    std::string pair;
    // Tokens are split at white space and then at their first equals sign, so pilot_hz=19000
    // becomes one entry. Words without the sign, such as those of an error message, are skipped,
    // and a repeated key keeps its last value.
    while (in >> pair) {
        const auto eq = pair.find('=');
        if (eq != std::string::npos) values[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    // The whole output is kept so that a failed recording shows its cause in the assertion
    // message.
    values["raw"] = text;
    return values;
}

// For amplitudes, hence the factor 20: the tolerance of 0.2 dB used below is about 2.3 percent, so
// a pilot of 0.09 may measure 0.088 to 0.092.
double decibels(double ratio) { return 20.0 * std::log10(ratio); }

class PlaybackTest : public sctest::JackTest {};

TEST_F(PlaybackTest, TheTestSourceArrivesAtItsFrequencyAndLevelsWithoutNaN) {
    // One sample in 4800 is not a number, which is 40 a second at 192 kHz and about 60 within the
    // recording.
    auto player = std::make_shared<sctest::SourcePlayer>(config(), [](std::uint64_t n) {
        return n % 4800 == 17 ? std::numeric_limits<float>::quiet_NaN() : sctest::SourcePlayer::pilotAndTone(n);
    });
    auto stream = std::make_unique<PortAudioSoundcardStream>(config(), 0, 1, 192000, StreamDirection::Output);
    // The output keeps company with a raw stream pointer, so it is declared after the stream and
    // destroyed before it.
    auto output = std::make_unique<StreamSyncedSoundcardOutput>(stream.get(), player, config());
    stream->start();
    output->start();
    ASSERT_TRUE(log().waitFor("Opening output device #0"));
    // The awaited line announces the opening, not its success, so playback gets a moment to settle
    // before recording.
    std::this_thread::sleep_for(200ms);

    const auto values = record(server_->name(), 1.5);
    ASSERT_TRUE(values.count("pilot_hz")) << values.at("raw");
    EXPECT_NEAR(std::stod(values.at("pilot_hz")), 19000.0, 2.0);
    EXPECT_NEAR(decibels(std::stod(values.at("pilot")) / 0.09), 0.0, 0.2);
    EXPECT_NEAR(decibels(std::stod(values.at("tone")) / 0.1), 0.0, 0.2);
    EXPECT_EQ(values.at("nonfinite"), "0");
    // Pilot and tone together reach at most 0.09 + 0.1 = 0.19, so a higher peak means something
    // was added, such as a click where a sample was replaced.
    EXPECT_LT(std::stod(values.at("peak")), 0.2);
    EXPECT_TRUE(log().waitFor("Resetting soundcard speed counter (isFirstCallback: true, hasHadHickup: false)"));

    stream->stop();
    output->stop();
}

}  // namespace
