// The test-signal generator: its first frames, block-size independence, the
// cross-fade of a change after the buffered samples, the high tilt correction
// switch, and an independent numpy analysis of two-second captures of the
// signals a transmitter engineer measures with.

#include "output/test_signal_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/real_fft.h"
#include "runtime/instance_config.h"
#include "common/logged_instance.h"

namespace {

// Holds one configuration that the generators read through a pointer. A test can therefore change
// the tone or the correction while a generator is running, and the change shows up in the next
// frame made, not in samples already buffered.
class GeneratorTest : public testing::Test {
protected:
    // Runs once for the whole suite and is paired with the release below, so a single test must
    // not release the FFT while others may still need it.
    static void SetUpTestSuite() { platform::RealFft::prepare(); }
    static void TearDownTestSuite() { platform::RealFft::release(); }

    // Writes only to the configuration. Call it before the pull that should see it; the
    // generator's own settings() stay as they were until then.
    void tone(std::int32_t type, float hz) {
        config_.settings.testToneEnabled = true;
        config_.settings.testSignal = type;
        config_.settings.testFrequency = hz;
    }
    // The time constant is in microseconds. Both parts count: with the switch on, a value of zero
    // or below still leaves the signal uncorrected.
    void correction(bool on, float microseconds) {
        config_.settings.highTiltEnabled = on;
        config_.settings.highTiltRc = microseconds;
    }
    // Successive calls continue one stream, so tests also call this and drop the result just to
    // move the generator forward.
    std::vector<float> pull(TestSignalGenerator& generator, std::size_t count) {
        std::vector<float> out(count);
        generator.pull(out.data(), static_cast<std::uint32_t>(count));
        return out;
    }

    // Must outlive each generator built on its address; the generators are locals of the test
    // bodies, so they go first.
    QuendrixInstanceConfig config_{{.singleThreaded = true}};
};

TEST_F(GeneratorTest, Construction) {
    for (const std::uint32_t n : {TestSignalGenerator::kNormalFrameLength, TestSignalGenerator::kPlusFrameLength}) {
        SCOPED_TRACE(n);
        auto generator = platform::alignedNew<TestSignalGenerator>(&config_, n);
        EXPECT_EQ(generator->frameLength(), n);
        // Consecutive frames overlap by 512 samples, so a frame of 1024 yields 512 finished
        // samples.
        EXPECT_EQ(generator->hop(), n - 512);
        EXPECT_EQ(generator->ready(), 0u);
        EXPECT_EQ(generator->settings().type, 0);
        // On the second pass the configuration already has the tone switched on by the first, so
        // this also shows that the constructor does not take over the settings; the first pull
        // does.
        EXPECT_FALSE(generator->settings().enabled);
        EXPECT_EQ(generator->settings().frequency, 30.0f);
        EXPECT_EQ(generator->source().scratchA, nullptr);
        EXPECT_EQ(generator->source().fftWorkArea, nullptr);
        EXPECT_EQ(generator->source().state().sweepFrequency, 400.0f);
        EXPECT_EQ(generator->emphasis().fftSize, static_cast<std::int32_t>(n));
        EXPECT_EQ(generator->emphasis().sampleRate, 192'000.0f);
        EXPECT_EQ(generator->emphasis().fftWorkArea, nullptr);

        // A pull of nothing still makes the first frame.
        tone(0, 1'000.0f);
        // A null output is fine here only because the count is zero and nothing is written.
        generator->pull(nullptr, 0);
        EXPECT_EQ(generator->ready(), n - 512);
        EXPECT_TRUE(generator->settings().enabled);
    }
}

TEST_F(GeneratorTest, FadesInThenPlaysTheSourceUnchanged) {
    for (const std::uint32_t n : {TestSignalGenerator::kNormalFrameLength, TestSignalGenerator::kPlusFrameLength}) {
        SCOPED_TRACE(n);
        tone(0, 1'000.0f);
        correction(false, 0.0f);
        auto generator = platform::alignedNew<TestSignalGenerator>(&config_, n);
        const std::vector<float> out = pull(*generator, 40'000);

        // A second source with the same settings, stepped one sample at a time, gives the expected
        // signal without any framing. The factor 1/32768 brings its 16-bit scale to the
        // generator's.
        CalibrateSettings settings{0, true, 1'000.0f};
        Calibrate reference(&settings);
        const ModulatorWindowTables windows(n);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const float signal = reference.nextSample(192'000.0f) * (1.0f / 32'768.0f);
            if (i < 512) {
                // No earlier frame overlaps the first 512 samples, so the bare product of the two
                // windows remains, and it must match to the bit. Later samples in an overlap are
                // sums of two windowed frames, which may round differently, hence the small
                // tolerance below.
                ASSERT_EQ(out[i], signal * windows.analysisWindow()[i] * windows.synthesisWindow()[i]) << i;
            } else {
                ASSERT_NEAR(out[i], signal, 2e-7) << i;
            }
        }
    }
}

TEST_F(GeneratorTest, BlockSizesDoNotChangeTheSignal) {
    for (const std::uint32_t n : {TestSignalGenerator::kNormalFrameLength, TestSignalGenerator::kPlusFrameLength}) {
        SCOPED_TRACE(n);
        tone(11, 400.0f);
        correction(true, 3.0f);
        auto whole = platform::alignedNew<TestSignalGenerator>(&config_, n);
        auto pieces = platform::alignedNew<TestSignalGenerator>(&config_, n);
        const std::vector<float> expected = pull(*whole, 20'000);
        std::vector<float> got;
        std::size_t size = 1;
        // The blocks come out as 1, 7681, 1, 7681, 1 and finally 4635 samples, which the minimum
        // cuts to end at exactly 20,000.
        while (got.size() < expected.size()) {
            const std::size_t count = std::min(size, expected.size() - got.size());
            const std::vector<float> block = pull(*pieces, count);
            got.insert(got.end(), block.begin(), block.end());
            size = size == 1 ? 7'681 : 1;  // single samples, then more than a hop
        }
        // Exact equality, with no tolerance: where a pull ends must not alter the arithmetic of a
        // frame, even with the correction on.
        EXPECT_TRUE(got == expected);
    }
}

TEST_F(GeneratorTest, AChangeCrossFadesAfterTheBufferedSamples) {
    const std::uint32_t n = TestSignalGenerator::kPlusFrameLength;
    tone(0, 1'000.0f);
    correction(false, 0.0f);
    auto generator = platform::alignedNew<TestSignalGenerator>(&config_, n);
    pull(*generator, 10'000);
    // Read before the settings change, as these samples belong to frames already made and will
    // still play the old tone.
    const std::uint32_t buffered = generator->ready();
    // This state belongs to the first sample after the buffered ones, although the tail of the
    // last frame already reaches 512 samples further. Both references below start from it.
    const Calibrate::State next = generator->source().state();

    tone(1, 2'500.0f);  // a square now
    const std::vector<float> out = pull(*generator, buffered + 2'000);
    CalibrateSettings oldSettings{0, true, 1'000.0f}, newSettings{1, true, 2'500.0f};
    Calibrate before(&oldSettings), after(&newSettings);
    before.restore(next);
    // The new signal takes over the old one's state instead of starting afresh, so the square is
    // compared from the same point as the sine.
    after.restore(next);
    const ModulatorWindowTables windows(n);
    for (std::uint32_t j = 0; j < 2'000; ++j) {
        const double oldSample = before.nextSample(192'000.0f) / 32'768.0;
        const double newSample = after.nextSample(192'000.0f) / 32'768.0;
        // The weight of the new signal over the 512 overlapping samples; the old one gets the
        // rest, so the two always add up to one. From sample 512 on only the new signal is left.
        const double fade = j < 512 ? windows.analysisWindow()[j] * windows.synthesisWindow()[j] : 1.0;
        ASSERT_NEAR(out[buffered + j], oldSample * (1.0 - fade) + newSample * fade, 1e-6) << j;
    }
}

TEST_F(GeneratorTest, CorrectionNeedsAPositiveTimeConstant) {
    tone(0, 57'000.0f);
    correction(false, 0.0f);
    auto plain = platform::alignedNew<TestSignalGenerator>(&config_, 1024);
    const std::vector<float> expected = pull(*plain, 5'000);
    // With zero and with a negative value the output must equal the uncorrected one to the bit,
    // and the work area stays null, which shows that the correction was not even set up.
    for (const float rc : {0.0f, -1.0f}) {
        correction(true, rc);
        auto generator = platform::alignedNew<TestSignalGenerator>(&config_, 1024);
        EXPECT_TRUE(pull(*generator, 5'000) == expected);
        EXPECT_EQ(generator->emphasis().fftWorkArea, nullptr);
    }
    correction(true, 5.0f);
    auto corrected = platform::alignedNew<TestSignalGenerator>(&config_, 1024);
    // Ten samples are enough, because any pull on an empty generator makes a whole frame, and that
    // frame sets up the work area.
    pull(*corrected, 10);
    EXPECT_NE(corrected->emphasis().fftWorkArea, nullptr);

    // A tone switched off between the fill's check and the frame: silence.
    config_.settings.testToneEnabled = false;
    correction(false, 0.0f);
    auto silent = platform::alignedNew<TestSignalGenerator>(&config_, 1024);
    for (const float v : pull(*silent, 3'000)) {
        ASSERT_EQ(v, 0.0f);
    }
}

// An RC too short for the composite rate leaves the frames alone and is
// warned about on the first of them, once more after a usable one.
TEST_F(GeneratorTest, ATooShortTimeConstantIsWarnedOnceARun) {
    qxtest::LoggedInstance instance{{.singleThreaded = true}};
    QuendrixInstanceConfig& config = instance.config;
    config.settings.testToneEnabled = true;
    config.settings.testFrequency = 1000.0f;
    config.settings.highTiltEnabled = true;
    auto generator = platform::alignedNew<TestSignalGenerator>(&config, 1024);
    const char* warning = "High tilt correction RC of 0.2 us is too short for 192000 Hz; correction off";
    // Each pull of 5,000 samples makes several frames, but a run of unusable values warns once.
    // The usable 1.0 in between ends the first run, so the second 0.2 warns again and the total is
    // two.
    for (const float rc : {0.2f, 1.0f, 0.2f}) {
        config.settings.highTiltRc = rc;
        pull(*generator, 5'000);
    }
    // Waits for both lines before counting. The count matches only the start of the text, so a
    // warning for the usable value would be caught as well.
    EXPECT_TRUE(instance.sink->waitFor(warning, 2));
    EXPECT_EQ(instance.sink->count("High tilt correction RC"), 2u);
}

// Two seconds of the signal, after the first frames, go to the numpy peer.
TEST_F(GeneratorTest, CapturedSignalsMeasureAsSet) {
    // An rc of zero means no correction, and an empty gainDb means that no gain is to be checked.
    // The expected values are text because they go straight onto a command line.
    struct Case {
        std::int32_t type;
        float hz;
        float rc;
        std::string kind;
        std::string expectedHz;
        std::string gainDb;
    };
    // Types 3 to 8 have a fixed frequency: type 3 is set to 1,234 Hz and must still measure 400.
    // The expected gain follows from the time constant: 2π · 57,000 Hz · 5 µs is 1.79, and 10 ·
    // log10(1 + 1.79²) gives 6.24 dB.
    const std::vector<Case> cases{
        {0, 400.0f, 0.0f, "sine", "400", ""},
        {0, 1'000.0f, 0.0f, "sine", "1000", ""},
        {0, 15'000.0f, 0.0f, "sine", "15000", ""},
        {0, 57'000.0f, 0.0f, "sine", "57000", ""},
        {3, 1'234.0f, 0.0f, "sine", "400", ""},
        {4, 0.0f, 0.0f, "sine", "5023.11", ""},
        {5, 0.0f, 0.0f, "sine", "6360.78", ""},
        {6, 0.0f, 0.0f, "sine", "8665.62", ""},
        {7, 0.0f, 0.0f, "sine", "13587.0", ""},
        {8, 0.0f, 0.0f, "sine", "31189.4", ""},
        {0, 57'000.0f, 5.0f, "sine", "57000", "6.24"},
        {1, 1'000.0f, 0.0f, "square", "1000", ""},
    };
    // The process id keeps test programs that run at the same time out of each other's files.
    const auto folder = std::filesystem::temp_directory_path() / ("qx-tones-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string command = std::string(QX_PYTHON) + " " + QX_TESTS_DIR + "/output/test_signal_peer.py";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        tone(c.type, c.hz);
        correction(c.rc > 0.0f, c.rc);
        auto generator = platform::alignedNew<TestSignalGenerator>(&config_, 1024);
        pull(*generator, 8'192);
        // 384,000 samples are two seconds at 192 kHz; the 8,192 dropped before them take the
        // fade-in with them.
        const std::vector<float> capture = pull(*generator, 384'000);
        const auto path = folder / (std::to_string(i) + ".f32");
        // The stream closes at the end of each pass, so every capture is completely written before
        // the script starts after the loop.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(capture.data()),
                   static_cast<std::streamsize>(capture.size() * sizeof(float)));
        // Four words per case, in this order. The dash keeps the place of a missing gain, as an
        // empty word would vanish in the shell and shift the ones after it.
        for (const std::string& word : {path.string(), c.kind, c.expectedHz, c.gainDb.empty() ? std::string("-") : c.gainDb}) {
            command.append(" ").append(word);
        }
    }
    // An expectation rather than an assertion, so that the folder is removed even when the
    // analysis fails.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove_all(folder);
}

}  // namespace
