/*
 * Produces the test tone in overlapping frames and hands it out in blocks of whatever size the
 * caller asks for. pull drains the tone buffer and calls generateFrame whenever it runs empty;
 * generateFrame reads the current settings, synthesises, filters, fades the edges and adds the
 * frame to the buffer. A changed setting is therefore heard only after the samples already
 * buffered.
 */
#include "output/test_signal_generator.h"

#include "platform/real_fft.h"
#include "runtime/instance_config.h"

namespace {

// Smallest power of two that holds the length: 1024 gives 10 and 8192 gives 13.
std::int32_t orderOf(std::uint32_t length) {
    std::int32_t order = 0;
    while ((std::uint32_t{1} << order) < length) {
        ++order;
    }
    return order;
}

}  // namespace

TestSignalGenerator::TestSignalGenerator(QuendrixInstanceConfig* config, std::uint32_t frameLength)
    : config_(config),
      frameLength_(frameLength == kPlusFrameLength ? kPlusFrameLength : kNormalFrameLength),
      hop_(frameLength_ - kCrossFade),
      settings_(std::make_unique<CalibrateSettings>()),
      calibrate_(platform::alignedNew<Calibrate>(settings_.get())),
      toneBuffer_("GeneratedToneBuffer", config),
      windows_(frameLength_),
      toneFrame_(platform::alignedArray<float>(frameLength_ + 32)) {
    calibrate_->setFftWorkArea({});
    emphasis_.configure(static_cast<float>(config_->constants.compositeRate), orderOf(frameLength_));
}

TestSignalGenerator::~TestSignalGenerator() = default;

void TestSignalGenerator::pull(float* block, std::uint32_t count) {
    std::uint32_t done = 0;
    do {
        const std::uint32_t take = std::min(toneBuffer_.available(), count - done);
        done += toneBuffer_.read(block + done, take, take);
        // Runs even when the block is already full. With 512 samples ready in normal mode, a
        // request for 700 takes 512, makes a frame, takes 188 and leaves 324.
        if (toneBuffer_.available() == 0) {
            generateFrame();
        }
    } while (done < count);
}

void TestSignalGenerator::generateFrame() {
    const RuntimeSettings& settings = config_->settings;
    float* frame = toneFrame_.get();
    const std::uint32_t n = frameLength_;
    // With the tone off the frame stays silent but is still written, so the old tone fades out
    // over the overlap.
    std::fill(frame, frame + n + 32, 0.0f);

    if (settings.testToneEnabled.load(std::memory_order_relaxed)) {
        settings_->type = settings.testSignal.load(std::memory_order_relaxed);
        settings_->frequency = settings.testFrequency.load(std::memory_order_relaxed);
        settings_->enabled = true;
        // The next frame starts where this one's falling edge does, so the two
        // carry the same signal where they overlap.
        Calibrate::State resume{};
        for (std::uint32_t i = 0; i < n; ++i) {
            if (i == hop_) {
                resume = calibrate_->state();
            }
            frame[i] = calibrate_->nextSample(kSourceRate);
        }
        calibrate_->restore(resume);
        // Brings the source's 16-bit scale to full scale 1.0: 16,384 becomes 0.5.
        constexpr float kToFullScale = 1.0f / 32'768.0f;
        for (std::uint32_t i = 0; i < n; ++i) {
            frame[i] *= kToFullScale;
        }
    }

    if (settings.highTiltEnabled.load(std::memory_order_relaxed)) {
        const float rc = settings.highTiltRc.load(std::memory_order_relaxed);
        if (emphasis_.correctFrame(frame, rc, emphasisFftBuffer_.get()).refused) {
            config_->logger.warning("High tilt correction RC of {} us is too short for {} Hz; correction off", rc,
                                    emphasis_.sampleRate);
        }
    }

    const float* analysis = windows_.analysisWindow();
    const float* synthesis = windows_.synthesisWindow();
    // In normal mode the two edges, from 0 and 512, cover the whole frame; in plus mode samples
    // 512 to 7679 keep full level.
    for (const std::uint32_t start : {std::uint32_t{0}, n - kCrossFade}) {
        for (std::uint32_t i = start; i < start + kCrossFade; ++i) {
            frame[i] *= analysis[i];
        }
        for (std::uint32_t i = start; i < start + kCrossFade; ++i) {
            frame[i] *= synthesis[i];
        }
    }
    toneBuffer_.overlapWrite(frame, n, hop_);
}
