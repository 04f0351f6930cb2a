#pragma once
// The two halves of the composite output as the decoder controller holds them:
// the stream that carries samples to a sound card (`AudioCallbackProvider`) and
// the composite output that fills it from the player (`MPXSoundcardOutput`).
// Together they are the controller's sink mode; the sound-card switch builds
// them in pairs and replaces them in pairs.

#include <memory>

#include "soundcard/audio_callback_provider.h"
#include "soundcard/mpx_soundcard_output.h"

// One stream with the output bound to it; both or neither exist.
struct CompositeSink {
    std::unique_ptr<AudioCallbackProvider> stream;
    std::unique_ptr<MPXSoundcardOutput> output;
};
