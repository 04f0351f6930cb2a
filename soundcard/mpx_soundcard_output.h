#pragma once
// The composite output as the decoder controller sees it: the object that
// fills a sound-card stream's blocks from the player. A real output binds
// itself as its stream's callback when it is built and runs every block it
// produces through the post-processing: tilt correction, volume and the tap
// of the web interface's output display. An output that feeds no sound card
// (a program without one, a test) binds nothing.
//
// Threads: built, started, stopped and destroyed on the thread of the
// sound-card switch or the decoder controller while its stream is not
// running; the callback, its speed tracking and the post-processing run on
// PortAudio's callback thread, without a lock or an allocation.

#include <cstdint>
#include <memory>

#include "dsp/tilt.h"

class AudioCallbackProvider;
class QuendrixInstanceConfig;
class SampleHook;
class SoundcardSpeedEstimator;

class MPXSoundcardOutput {
public:
    static constexpr std::uint32_t kHookBlock = 2048;

    virtual ~MPXSoundcardOutput();
    MPXSoundcardOutput(const MPXSoundcardOutput&) = delete;
    MPXSoundcardOutput& operator=(const MPXSoundcardOutput&) = delete;

    virtual void start() {}
    virtual void stop() {}
    // One block of the stream: `frames` frames of input (null without input
    // channels) and of output to fill. The result is not used by the stream.
    virtual std::int64_t audioCallback(const float* input, float* output, std::uint32_t frames) = 0;

    // In place, over `frames` interleaved frames of the stream's channels:
    // tilt correction while it is on (a sample that is not finite or lies
    // beyond +-4e9 becomes 0 and leaves the filter alone), the volume clamped
    // to 0..1 (a volume that is not a number silences), the guard (a sample
    // that is not finite becomes 0, one beyond +-1.0 is held at full scale),
    // then channel 0 to the output tap in runs of at most 2048 samples.
    void postProcess(float* samples, std::uint32_t frames);

protected:
    MPXSoundcardOutput();
    // Binds this output's audioCallback as the stream's callback, replacing
    // whatever the stream held; the call dispatches virtually at call time, so
    // it reaches the derived output once that is built. The tilt filter starts
    // from the RC setting and the stream's rate, and the output tap is taken
    // from the configuration now (it is set once, before any output exists).
    MPXSoundcardOutput(AudioCallbackProvider* stream, QuendrixInstanceConfig* config);

    // The head of a callback that measures the card's speed: on the stream's
    // first callback and on the first after a hiccup the measurement starts
    // over (and says so in the log), then this block of `frames` counts in.
    void trackCardSpeed(SoundcardSpeedEstimator& estimator, std::uint32_t frames);

    AudioCallbackProvider* const stream_ = nullptr;
    QuendrixInstanceConfig* const config_ = nullptr;

private:
    Tilt tilt_;
    std::shared_ptr<SampleHook> hook_;
    float hookBuffer_[kHookBlock] = {};
};
