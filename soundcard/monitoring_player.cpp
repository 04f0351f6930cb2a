/*
 * Turns composite blocks into stereo sound for a second card, with one thread producing and
 * another consuming. The playout thread decodes each block and stores the frames in a ring. The
 * card's callback takes them out in steps, resamples them to its own pace, then applies volume and
 * the output limit. Positions count frames without wrapping, and both sides map them to slots
 * modulo a length recomputed from the Delay setting. Each side stores only its own position, after
 * it has finished with the slots concerned.
 */
#include "soundcard/monitoring_player.h"

#include "dsp/output_guard.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "runtime/instance_config.h"
#include "soundcard/audio_callback_provider.h"
#include "soundcard/resampler_reports.h"

namespace {

constexpr std::uint32_t kStereoChannels = 2;

// The const_cast is there because atomic_ref needs a non-const object. It only loads, and the ring
// behind the reference is not itself const.
float loadRelaxed(const float& value) {
    return std::atomic_ref<float>(const_cast<float&>(value)).load(std::memory_order_relaxed);
}
void storeRelaxed(float& value, float v) { std::atomic_ref<float>(value).store(v, std::memory_order_relaxed); }

// The de-emphasis setting as a mode: 1 (50 µs), 2 (75 µs) or 0 (none).
std::int32_t deEmphasisModeOf(std::int32_t setting) { return (setting == 1 || setting == 2) ? setting : 0; }

float finiteOrSilence(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

std::unique_ptr<MonitoringPlayer> MonitoringPlayer::create(AudioCallbackProvider* stream,
                                                           QuendrixInstanceConfig* config) {
    return std::make_unique<MonitoringPlayer>(stream, config);
}

MonitoringPlayer::MonitoringPlayer(AudioCallbackProvider* stream, QuendrixInstanceConfig* config)
    : config_(config),
      stream_(stream),
      decoder_(config),
      resampler_(config->settings.delaySeconds.load(), stream->sampleRate()) {
    std::fill(std::begin(frames_), std::end(frames_), MpxdOutputFrame{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f});
    decoder_.setOutputRate(static_cast<std::uint32_t>(config->constants.compositeRate));
    resampler_.setFastGain(true);
    stream_->setCallback([this](const float* input, float* output, std::uint32_t frames) {
        return audioCallback(input, output, frames);
    });
}

MonitoringPlayer::~MonitoringPlayer() {
    if (!stream_->started()) stream_->setCallback({});
}

// Twice the Delay in frames, so that half full equals the Delay: 0.5 s at 192 kHz gives 192,000
// frames.
std::uint32_t MonitoringPlayer::ringLength() const {
    const float delay = config_->settings.delaySeconds.load(std::memory_order_relaxed);
    const float product = (delay + delay) * static_cast<float>(stream_->sampleRate());
    // Also a Delay that is not a number, or negative: one frame.
    if (!(product >= 1.0f)) return 1;
    // Compared as floats before the cast, because converting a float beyond the integer's range is
    // undefined. A Delay of 4.5 s at 192 kHz just reaches the capacity.
    if (product >= static_cast<float>(kRingCapacity)) return kRingCapacity;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(product), 1);
}

StereoFrame MonitoringPlayer::ringSlot(std::uint32_t slot) const {
    const StereoFrame& frame = stereoRing_[slot % kRingCapacity];
    return StereoFrame{loadRelaxed(frame.left), loadRelaxed(frame.right)};
}

void MonitoringPlayer::process(const float* composite, std::uint32_t count, bool streamReset) {
    decoder_.append(composite, count);
    const std::uint32_t length = ringLength();
    // Only this thread moves the write position, so re-centring is a plain store. With the reader
    // at 1,000,000 and a length of 192,000, writing resumes at 1,096,000.
    if (streamReset) ringWritePosition_.store(ringReadPosition_.load() + length / 2);
    const std::int32_t mode = deEmphasisModeOf(config_->settings.deemphasisMode.load(std::memory_order_relaxed));
    // Compared after the mapping, so going from one unknown setting to another counts as mode 0
    // both times and leaves the decoder alone.
    if (mode != builtDeEmphasisMode_) {
        builtDeEmphasisMode_ = mode;
        decoder_.setDeEmphasis(mode);
    }
    // One appended block can yield several batches, so this runs until the decoder has none left.
    // All of them use the same length, even if Delay changes meanwhile.
    for (;;) {
        const std::uint32_t n = decoder_.decodeFrames(frames_);
        if (n == 0) break;
        storeFrames(n, length);
    }
}

// Stores a batch, then publishes it with one advance of the write position.
void MonitoringPlayer::storeFrames(std::uint32_t count, std::uint32_t length) {
    const std::uint64_t w = ringWritePosition_.load(std::memory_order_relaxed);
    auto slot = static_cast<std::uint32_t>(w % length);
    for (std::uint32_t i = 0; i < count; ++i) {
        // What is not a number would stay in the resampler's taps for good.
        storeRelaxed(stereoRing_[slot].left, finiteOrSilence(frames_[i].left));
        storeRelaxed(stereoRing_[slot].right, finiteOrSilence(frames_[i].right));
        if (++slot == length) slot = 0;
    }
    // Must stay after the stores: a callback that loads the new position is then sure to see the
    // frames behind it.
    ringWritePosition_.fetch_add(count);
}

std::int64_t MonitoringPlayer::audioCallback(const float*, float* output, std::uint32_t frames) {
    if (output == nullptr) return kCallbackResult;
    // The code below writes two floats per frame, which would overrun a mono buffer, so any other
    // layout gets silence over its full size.
    if (stream_->channelCount() != kStereoChannels) {
        std::fill(output, output + std::size_t{frames} * stream_->channelCount(), 0.0f);
        return kCallbackResult;
    }
    const std::uint32_t length = ringLength();
    for (std::uint32_t done = 0; done < frames;) {
        // A callback of 10,000 frames runs as 4096, 4096 and 1808. A step that fails is silenced
        // alone, and the next one tries again.
        const std::uint32_t n = std::min(frames - done, kStep);
        float* block = output + std::size_t{done} * kStereoChannels;
        if (!playStep(block, n, length)) std::fill(block, block + std::size_t{n} * kStereoChannels, 0.0f);
        done += n;
    }
    float volume = config_->settings.monitorVolume.load(std::memory_order_relaxed);
    // The NaN test comes first because clamp would let a NaN through.
    volume = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
    for (std::size_t i = 0; i < std::size_t{frames} * kStereoChannels; ++i) {
        output[i] = output_guard::limited(output[i] * volume);
    }
    return kCallbackResult;
}

// One step of at most 4096 frames; false when the ring cannot give what the
// resampler asks for, in which case nothing is consumed.
bool MonitoringPlayer::playStep(float* output, std::uint32_t n, std::uint32_t length) {
    const std::uint64_t w = ringWritePosition_.load();
    const std::uint64_t r = ringReadPosition_.load(std::memory_order_relaxed);
    // A re-centre may have put the writer behind what this side has taken.
    const std::uint64_t ahead = w > r ? w - r : 0;
    const auto available = static_cast<std::uint32_t>(std::min<std::uint64_t>(ahead, UINT32_MAX));
    const float delay = config_->settings.delaySeconds.load(std::memory_order_relaxed);
    const AdaptiveResampler::Step step =
        resampler_.process(available, length, static_cast<std::int32_t>(n), 1.0, 1.0, true, delay);
    reportResamplerStep(step, 1.0, 1.0, config_, &stream_->callbackMessages());
    const std::int32_t asked = step.take;
    if (asked < 0) return false;
    const auto take = static_cast<std::uint32_t>(asked);
    // Checked before any slot is touched: more than available would read frames not yet written,
    // and more than kStaging would overrun the staging buffer.
    if (take > available || take > kStaging) return false;

    auto slot = static_cast<std::uint32_t>(r % length);
    for (std::uint32_t i = 0; i < take; ++i) {
        StereoFrame& frame = stereoRing_[slot];
        staging_[i] = StereoFrame{loadRelaxed(frame.left), loadRelaxed(frame.right)};
        // Taken slots are zeroed, so a write position that jumps ahead exposes silence there
        // rather than old sound.
        storeRelaxed(frame.left, 0.0f);
        storeRelaxed(frame.right, 0.0f);
        if (++slot == length) slot = 0;
    }
    ringReadPosition_.store(r + take);

    Resample<2>& resample = resampler_.resample();
    resample.push(&staging_[0].left, static_cast<std::int32_t>(take));
    // Staging is reused for the result, which fits because n is at most kStep, half of kStaging. A
    // negative result counts as no frames.
    const std::int32_t made = std::max(resample.pull(&staging_[0].left, static_cast<std::int32_t>(n)), 0);
    std::memcpy(output, staging_, static_cast<std::size_t>(made) * sizeof(StereoFrame));
    // If the resampler makes 4000 of 4096 frames, the last 96 are silent and the step still
    // succeeds.
    std::fill(output + static_cast<std::size_t>(made) * kStereoChannels, output + std::size_t{n} * kStereoChannels,
              0.0f);
    return true;
}
