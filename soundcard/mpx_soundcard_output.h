#pragma once
// The composite output as the decoder controller sees it: the object that
// fills a sound-card stream's blocks from the player. A real output binds
// itself as its stream's callback when it is built; an output that feeds no
// sound card (a program without one, a test) binds nothing.

#include <cstdint>

class AudioCallbackProvider;

class MPXSoundcardOutput {
public:
    virtual ~MPXSoundcardOutput() = default;
    MPXSoundcardOutput(const MPXSoundcardOutput&) = delete;
    MPXSoundcardOutput& operator=(const MPXSoundcardOutput&) = delete;

    virtual void start() {}
    virtual void stop() {}
    // One block of the stream: `frames` frames of input (null without input
    // channels) and of output to fill. The result is not used by the stream.
    virtual std::int64_t audioCallback(const float* input, float* output, std::uint32_t frames) = 0;

protected:
    MPXSoundcardOutput() = default;
    // Binds this output's audioCallback as the stream's callback, replacing
    // whatever the stream held; the call dispatches virtually at call time, so
    // it reaches the derived output once that is built.
    explicit MPXSoundcardOutput(AudioCallbackProvider* stream);

    AudioCallbackProvider* stream_ = nullptr;
};
