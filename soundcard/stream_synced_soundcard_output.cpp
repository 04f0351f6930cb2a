#include "soundcard/stream_synced_soundcard_output.h"

#include <algorithm>
#include <cstring>

#include "output/composite_source.h"
#include "output/mpx_output_ring.h"
#include "runtime/instance_config.h"
#include "soundcard/audio_callback_provider.h"
#include "soundcard/resampler_reports.h"

StreamSyncedSoundcardOutput::StreamSyncedSoundcardOutput(AudioCallbackProvider* stream,
                                                         std::shared_ptr<CompositeSource> player,
                                                         QuendrixInstanceConfig* config)
    : MPXSoundcardOutput(stream, config),
      player_(std::move(player)),
      resampler_(platform::alignedNew<AdaptiveResampler>(config->settings.delaySeconds.load(), stream->sampleRate())),
      speedEstimator_(std::make_unique<SoundcardSpeedEstimator>()),
      blockBuffer_(platform::alignedArray<float>(kBlockBuffer)) {
    player_->outputRing().setSupervisionEnabled(true);
    player_->outputRing().setTimeTargeted(false);
    resampler_->setCorrectionLimit(AdaptiveResampler::kOnAirCorrectionLimit);
}

StreamSyncedSoundcardOutput::~StreamSyncedSoundcardOutput() { stop(); }

void StreamSyncedSoundcardOutput::start() {
    started_ = true;
    MPXSoundcardOutput::start();
}

void StreamSyncedSoundcardOutput::stop() {
    if (!started_) return;
    started_ = false;
    MPXSoundcardOutput::stop();
}

std::int64_t StreamSyncedSoundcardOutput::fill(float* block, std::uint32_t count, bool& ok) {
    std::int64_t first = -1;
    ok = true;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min(kMaxBlock, count - done);
        const Timestamp result = player_->fillOutput(block + done, n);
        const auto value = static_cast<std::int64_t>(result);
        if (done == 0) first = value;
        // The upper half read as a signed number: negative only for "no timestamp".
        ok = ok && static_cast<std::int32_t>(static_cast<std::uint64_t>(value) >> 32) >= 0;
        done += n;
    }
    return first;
}

std::int64_t StreamSyncedSoundcardOutput::audioCallback(const float*, float* output, std::uint32_t frames) {
    trackCardSpeed(*speedEstimator_, frames);

    const RuntimeSettings& settings = config_->settings;
    const bool following = settings.adaptiveResampling.load(std::memory_order_relaxed) &&
                           !settings.testToneEnabled.load(std::memory_order_relaxed);
    std::int64_t result = -1;
    float* block = blockBuffer_.get();
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(frames - done, kMaxBlock);
        std::uint32_t take = n;
        if (following) {
            const double streamSpeed = player_->streamSpeed();
            const double cardSpeed = speedEstimator_->cachedSpeed();
            MpxOutputRing& ring = player_->outputRing();
            const AdaptiveResampler::Step step =
                resampler_->process(player_->outputRingFill(), ring.length(), static_cast<std::int32_t>(n), streamSpeed,
                                    cardSpeed, lastFillOk_, settings.delaySeconds.load(std::memory_order_relaxed),
                                    ring.fillOnHold(n));
            reportResamplerStep(step, streamSpeed, cardSpeed, config_, &stream_->callbackMessages());
            take = static_cast<std::uint32_t>(std::clamp<std::int32_t>(step.take, 0, kBlockBuffer));
        }
        if (take > 0) {
            bool ok = false;
            const std::int64_t filled = fill(block, take, ok);
            if (done == 0) result = filled;
            lastFillOk_ = ok;
        }
        if (following) {
            Resample<2>& resample = resampler_->resample();
            resample.pushMono(block, static_cast<std::int32_t>(take));
            // Should the ring run short, the rest of the block keeps what the
            // fill has just written there.
            (void)resample.pullMono(block, static_cast<std::int32_t>(n));
        }
        std::memcpy(output + done, block, n * sizeof(float));
        postProcess(output + done, n);
        done += n;
    }
    return following ? 0 : result;
}
