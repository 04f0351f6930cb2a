/*
 * Holds what composite outputs share: binding to the stream, measuring the card's speed and
 * finishing each block. A derived output fills the block in its callback and can pass it through
 * the post-processing, which works in place. Settings are read afresh for each block, so changes
 * apply without a restart.
 */
#include "soundcard/mpx_soundcard_output.h"

#include <algorithm>
#include <cmath>

#include "dsp/output_guard.h"
#include "output/sample_hook.h"
#include "runtime/instance_config.h"
#include "runtime/timestamp.h"
#include "soundcard/audio_callback_provider.h"
#include "soundcard/soundcard_speed_estimator.h"

// Leaves the stream and configuration null, so trackCardSpeed and postProcess, which dereference
// both, must not be called on such an output.
MPXSoundcardOutput::MPXSoundcardOutput() : tilt_(static_cast<float>(timestamp::kCompositeRate), Tilt::kResetRc) {}

MPXSoundcardOutput::MPXSoundcardOutput(AudioCallbackProvider* stream, QuendrixInstanceConfig* config)
    : stream_(stream),
      config_(config),
      tilt_(static_cast<float>(stream->sampleRate()), config->settings.tiltRc.load()),
      hook_(config->outputHook.get()) {
    stream_->setCallback([this](const float* input, float* output, std::uint32_t frames) {
        return audioCallback(input, output, frames);
    });
}

MPXSoundcardOutput::~MPXSoundcardOutput() = default;

void MPXSoundcardOutput::trackCardSpeed(SoundcardSpeedEstimator& estimator, std::uint32_t frames) {
    const bool firstCallback = stream_->isFirstCallback();
    const bool hickup = stream_->hasHadHickup();
    if (firstCallback || hickup) {
        // Debug, not trace: it comes once per start and once per hiccup, not with every block.
        config_->logger.log(QuendrixLogger::kDebug,
                            "Resetting soundcard speed counter (isFirstCallback: {}, hasHadHickup: {})", firstCallback,
                            hickup);
        // Reset comes before addBlock, so the current block is the first of the new measurement.
        estimator.reset();
    }
    const std::uint32_t rate = stream_->sampleRate();
    // The block counts as its nominal duration, 1920 frames at 192 kHz being 0.01 s, paired with
    // the callback's time.
    estimator.addBlock(static_cast<double>(frames) / static_cast<double>(rate), stream_->lastCallbackTime());
}

void MPXSoundcardOutput::postProcess(float* samples, std::uint32_t frames) {
    const std::uint32_t channels = stream_->channelCount();
    const std::size_t count = static_cast<std::size_t>(frames) * channels;
    const RuntimeSettings& settings = config_->settings;
    if (settings.tiltEnabled.load(std::memory_order_relaxed)) {
        // The RC setting is followed only while tilt is on; a change made while it is off takes
        // effect with the first block after switching on.
        tilt_.followRc(settings.tiltRc.load(std::memory_order_relaxed));
        tilt_.apply(samples, static_cast<std::int32_t>(frames), static_cast<std::int32_t>(channels));
    }

    const float volume = settings.fmVolume.load(std::memory_order_relaxed);
    const float gain = std::isnan(volume) ? 0.0f : std::max(0.0f, std::min(1.0f, volume));
    // Whatever made the block, the transmitter gets nothing beyond full scale
    // and nothing that is not a number; the tap shows what it gets.
    for (std::size_t i = 0; i < count; ++i) samples[i] = output_guard::limited(samples[i] * gain);

    if (!hook_) return;
    for (std::uint32_t offset = 0; offset < frames;) {
        // 5000 frames reach the tap as 2048, 2048 and 904, so hookBuffer_ never overflows.
        const std::uint32_t n = std::min(kHookBlock, frames - offset);
        for (std::uint32_t i = 0; i < n; ++i) hookBuffer_[i] = samples[static_cast<std::size_t>(offset + i) * channels];
        hook_->process(hookBuffer_, static_cast<std::int32_t>(n));
        offset += n;
    }
}
