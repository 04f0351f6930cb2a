#pragma once
// A sound-card stream as its owners see it: the callback they bind, its channel
// count and sample rate, start and stop, and the bookkeeping of each callback
// (when it began, whether it is the first after an open, whether PortAudio
// reported an underflow or overflow before it). `PortAudioSoundcardStream` is
// the implementation on a real device; a provider that is no sound card (a
// program without one, a test) keeps the defaults.
//
// Threads: the owner calls start, stop, changeDevice and binds the callback
// before the first start; the callback and the bookkeeping run on PortAudio's
// callback thread.

#include <atomic>
#include <cstdint>
#include <functional>

#include "runtime/timestamp.h"
#include "soundcard/callback_message_queue.h"

class AudioCallbackProvider {
public:
    // (input frames or null, output frames or null, frame count); the result is not used.
    using Callback = std::function<std::int64_t(const float*, float*, std::uint32_t)>;

    AudioCallbackProvider() = default;
    AudioCallbackProvider(std::uint32_t channelCount, std::uint32_t sampleRate);
    virtual ~AudioCallbackProvider() = default;
    AudioCallbackProvider(const AudioCallbackProvider&) = delete;
    AudioCallbackProvider& operator=(const AudioCallbackProvider&) = delete;

    virtual void start() { started_.store(true); }
    virtual void stop() { started_.store(false); }

    // A stream on a real sound card answers the three below; any other
    // provider is no sound card and refuses them.
    virtual bool isSoundcardStream() const { return false; }
    // true: give up (and stop the controller's processing thread) once the
    // open attempts fail; false: start the sound-card library again.
    virtual void setFailureMode(bool /*exitOnFailure*/) {}
    // Moves the stream to device `index`: a started stream reopens there, a
    // stopped one uses it when next started.
    virtual void changeDevice(std::int32_t /*index*/) {}
    // The device the stream opens on; negative for none.
    virtual std::int32_t deviceIndex() const { return -1; }

    // Whether start() was called more recently than stop(): the stream is
    // meant to play, whether or not its device is open at this moment.
    virtual bool started() const { return started_.load(); }

    // Replaces the bound callback; only while the stream is not running.
    void setCallback(Callback callback) { callback_ = std::move(callback); }

    std::uint32_t channelCount() const { return channelCount_; }
    std::uint32_t sampleRate() const { return sampleRate_; }
    // Read by the bound callback: the time its call began (steady clock, ns),
    // and the two reasons to restart a measurement of the card's clock.
    std::int64_t lastCallbackTime() const { return lastCallbackTime_.load(std::memory_order_relaxed); }
    bool isFirstCallback() const { return isFirstCallback_.load(std::memory_order_relaxed); }
    bool hasHadHickup() const { return hasHadHickup_.load(std::memory_order_relaxed); }

    // Where the bound callback leaves its user messages (see CallbackMessageQueue).
    CallbackMessageQueue& callbackMessages() { return messages_; }

    // The common part of every callback: stamps its time, calls the bound
    // callback and clears the two flags.
    void invokeCallback(const float* input, float* output, std::uint32_t frames);

protected:
    std::atomic<std::int64_t> lastCallbackTime_{0};
    std::atomic<bool> isFirstCallback_{false};
    std::atomic<bool> hasHadHickup_{false};
    std::atomic<bool> started_{false};
    const std::uint32_t channelCount_ = 1;
    const std::uint32_t sampleRate_ = timestamp::kCompositeRate;
    Callback callback_;
    CallbackMessageQueue messages_;
};
