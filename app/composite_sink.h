#pragma once
// The two halves of the composite output as the decoder controller holds them:
// the stream that carries samples to a sound card (`AudioCallbackProvider`) and
// the composite output that fills it from the player (`MPXSoundcardOutput`).
// Together they are the controller's sink mode; the sound-card switch builds
// them in pairs and replaces them in pairs.

#include <cstdint>
#include <memory>

class AudioCallbackProvider {
public:
    virtual ~AudioCallbackProvider() = default;
    virtual void start() = 0;
    virtual void stop() = 0;

    // Whether start() was called more recently than stop(): the stream is
    // meant to play, whether or not its device is open at this moment.
    virtual bool started() const { return false; }
    // The device the stream opens on; negative for none.
    virtual std::int32_t deviceIndex() const { return -1; }

    // A stream on a real sound card answers the three below; any other
    // provider is no sound card and refuses them.
    virtual bool isSoundcardStream() const { return false; }
    // true: give up (and stop the controller's processing thread) once the
    // open attempts fail; false: start the sound-card library again.
    virtual void setFailureMode(bool /*exitOnFailure*/) {}
    // Moves the stream to device `index`: a started stream reopens there, a
    // stopped one uses it when next started.
    virtual void changeDevice(std::int32_t /*index*/) {}
};

class MPXSoundcardOutput {
public:
    virtual ~MPXSoundcardOutput() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // One block of the stream: `frames` frames of input (null without input
    // channels) and of output to fill.
    virtual void audioCallback(const float* input, float* output, std::uint32_t frames) = 0;
};

// One stream with the output bound to it; both or neither exist.
struct CompositeSink {
    std::unique_ptr<AudioCallbackProvider> stream;
    std::unique_ptr<MPXSoundcardOutput> output;
};
