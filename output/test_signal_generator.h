#pragma once
// The built-in test signal: while "Generate test tone" is on, the output fill
// replaces each composite block with samples pulled from here. The signal is
// made in frames of N samples advancing by H, with the same frame geometry as
// the modulator it stands in for (1024 / 512 normal, 8192 / 7680 Quendrix+):
// the tone source synthesises a frame, the high tilt correction filters it in
// the frequency domain when it is on, and the frame's 512-sample edges are
// cross-faded into the previous frame through "GeneratedToneBuffer".
//
// Consecutive frames carry the same stretch of signal in their overlap (the
// source's state is rewound to sample H after each frame), so the cross-fade
// joins them without a seam, and a change of setting becomes a 512-sample
// cross-fade from the old signal to the new one.
//
// Runs on the sound card's callback thread only; everything is allocated by
// the constructor.

#include <cstdint>
#include <memory>

#include "dsp/calibrate.h"
#include "dsp/emphasis.h"
#include "platform/aligned.h"
#include "dsp/fft_work_area.h"
#include "dsp/modulator_window_tables.h"
#include "output/logged_window_buffer.h"
#include "runtime/timestamp.h"

class QuendrixInstanceConfig;

class TestSignalGenerator {
public:
    static constexpr std::uint32_t kNormalFrameLength = 1024;
    static constexpr std::uint32_t kPlusFrameLength = 8192;
    static constexpr std::uint32_t kCrossFade = 512;
    // The tone source always runs at the composite rate of the stream format.
    static constexpr float kSourceRate = static_cast<float>(timestamp::kCompositeRate);

    // `frameLength` is kNormalFrameLength or kPlusFrameLength.
    TestSignalGenerator(QuendrixInstanceConfig* config, std::uint32_t frameLength);
    ~TestSignalGenerator();
    TestSignalGenerator(const TestSignalGenerator&) = delete;
    TestSignalGenerator& operator=(const TestSignalGenerator&) = delete;

    // Writes exactly `count` samples (full scale 1.0) over `block`, making
    // frames as the buffer runs empty; an emptied buffer is refilled at once,
    // so between calls 1 to H samples are ready.
    void pull(float* block, std::uint32_t count);

    std::uint32_t frameLength() const { return frameLength_; }
    std::uint32_t hop() const { return hop_; }
    // Samples ready in the tone buffer.
    std::uint32_t ready() const { return toneBuffer_.available(); }
    const CalibrateSettings& settings() const { return *settings_; }
    const Calibrate& source() const { return *calibrate_; }
    const Emphasis<1, 1>& emphasis() const { return emphasis_; }

private:
    void generateFrame();

    QuendrixInstanceConfig* config_;
    const std::uint32_t frameLength_;
    const std::uint32_t hop_;
    std::unique_ptr<CalibrateSettings> settings_;
    platform::AlignedPtr<Calibrate> calibrate_;
    // Holds one frame of either geometry: H finished samples and the tail of
    // N - H that the next frame overlaps.
    LoggedWindowBuffer<kPlusFrameLength> toneBuffer_;
    ModulatorWindowTables windows_;
    platform::AlignedArray<float> toneFrame_;
    Emphasis<1, 1> emphasis_;
    FftWorkArea emphasisFftBuffer_;
};
