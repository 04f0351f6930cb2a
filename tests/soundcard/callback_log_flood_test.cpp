// A sound card in trouble reports the same problem with every callback. With
// the real logging chain (console, trace buffer, dated log file), read while
// the logger runs: each kind of underflow and overflow reaches the file and the
// console at most once a second, the trace history behind it at most once a
// minute, and a stream without inputs never reports an input overflow.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "runtime/instance_config.h"
#include "runtime/logging_setup.h"
#include "runtime/support/log_test_support.h"
#include "soundcard/portaudio_soundcard_stream.h"

namespace callbackflood {

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The log file once everything logged so far is in it.
std::string settledFile(QuendrixInstanceConfig& config, const logtest::TempFolder& tmp) {
    config.logger.log(QuendrixLogger::kInfo, "-- callbacks settled --");
    std::string text;
    qxtest::waitUntil(
        [&] {
            const auto files = logtest::filesIn(tmp.path());
            text = files.empty() ? std::string() : logtest::readFile(tmp.path() / files.back());
            return text.find("-- callbacks settled --") != std::string::npos;
        },
        std::chrono::seconds(10));
    return text;
}

}  // namespace callbackflood

namespace {

TEST(CallbackLogFlood, EveryCallbackFlaggedForThreeSecondsLeavesALineASecondPerKind) {
    using namespace callbackflood;
    logtest::TempFolder tmp;
    logtest::FdCapture console(1);
    std::string file;
    double seconds = 0.0;
    {
        QuendrixInstanceConfig config;
        QuendrixLogger::setupLogging(config.logger, tmp.path().string());
        PortAudioSoundcardStream output(&config, 0, 2, 192000, StreamDirection::Output);
        PortAudioSoundcardStream duplex(&config, 0, 2, 192000, StreamDirection::Duplex);
        std::vector<float> in(2 * 256, 0.0f), out(2 * 256, 0.0f);
        const PaStreamCallbackFlags everything = paInputOverflow | paInputUnderflow | paOutputOverflow | paOutputUnderflow;
        PaStreamCallbackTimeInfo time{};

        // A callback every millisecond (as at 192 kHz with 192-frame buffers),
        // each after a trace line, every one flagged.
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; std::chrono::steady_clock::now() - begin < std::chrono::seconds(3); ++i) {
            time.currentTime = i * 0.001;
            config.logger.log(QuendrixLogger::kTrace, "callback {}", i);
            PortAudioSoundcardStream::streamCallbackTrampoline(nullptr, out.data(), 256, &time, everything, &output);
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(i + 1));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_TRUE(output.hasHadHickup());
        // A stream with inputs does report its input side.
        PortAudioSoundcardStream::streamCallbackTrampoline(in.data(), out.data(), 256, &time, paInputOverflow, &duplex);
        file = settledFile(config, tmp);
        config.logger.shutdown();
    }
    std::string screen = console.finish();

    const int perKind = 2 + static_cast<int>(std::ceil(seconds));
    // The lines themselves (": " after the level), not the dump markers that name them.
    for (const std::string* log : {&file, &screen}) {
        for (const char* text : {": Soundcard output underflow detected @ ", ": Soundcard output overflow detected @ "}) {
            EXPECT_GE(countOf(*log, text), 3) << text;
            EXPECT_LE(countOf(*log, text), perKind) << text;
        }
        // Only the duplex stream's one report.
        EXPECT_EQ(countOf(*log, ": Soundcard input overflow detected @ "), 1);
        EXPECT_EQ(countOf(*log, ": Soundcard input underflow detected @ "), 0);
        EXPECT_NE(countOf(*log, "repeats left out)"), 0);
    }
    // The trace history follows the first report of each kind only: three
    // causes, each at most once in the first minute.
    EXPECT_LE(countOf(file, "--------Trace: "), 3);
    EXPECT_EQ(countOf(screen, "--------Trace: "), 0);
    EXPECT_EQ(countOf(screen, "   trace: "), 0);
    // Lines of at most 512 bytes: the reports, and three dumps of at most 514.
    EXPECT_LE(file.size(), 512u * (3 * perKind + 3 * 514 + 2));
}

}  // namespace
