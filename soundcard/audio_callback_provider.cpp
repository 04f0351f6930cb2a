/*
 * Surrounds the bound callback with the start time and the flags it may read while it runs.
 */
#include "soundcard/audio_callback_provider.h"

#include "platform/clock.h"

AudioCallbackProvider::AudioCallbackProvider(std::uint32_t channelCount, std::uint32_t sampleRate)
    : lastCallbackTime_(static_cast<std::int64_t>(platform::steadyNanoseconds())),
      channelCount_(channelCount),
      sampleRate_(sampleRate) {}

void AudioCallbackProvider::invokeCallback(const float* input, float* output, std::uint32_t frames) {
    lastCallbackTime_.store(static_cast<std::int64_t>(platform::steadyNanoseconds()), std::memory_order_relaxed);
    if (callback_) (void)callback_(input, output, frames);
    // Cleared only after the callback returns, so that it still sees both flags during its own
    // call.
    isFirstCallback_.store(false, std::memory_order_relaxed);
    hasHadHickup_.store(false, std::memory_order_relaxed);
}
