#include "soundcard/mpx_soundcard_output.h"

#include "soundcard/audio_callback_provider.h"

MPXSoundcardOutput::MPXSoundcardOutput(AudioCallbackProvider* stream) : stream_(stream) {
    stream_->setCallback([this](const float* input, float* output, std::uint32_t frames) {
        return audioCallback(input, output, frames);
    });
}
