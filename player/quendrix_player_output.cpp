// The player's output side: the output step on the playout thread, which moves
// regenerated composite from the active modulator to the monitoring path and
// the output ring, and the fill on the sound card's callback thread.

#include <algorithm>
#include <cmath>

#include "soundcard/monitoring_input.h"
#include "player/quendrix_player.h"
#include "runtime/instance_config.h"

QuendrixPlayer::~QuendrixPlayer() {
    // The stream's callback may reach the monitoring objects: stop it first.
    if (monitoringStream_ && monitoringStream_->started()) monitoringStream_->stop();
}

void QuendrixPlayer::outputStep() {
    MPXModulator& modulator = activeModulator();
    Timestamp first = 0;
    const std::uint32_t n = modulator.readOutput(compositeBlock_, phaseBlock_, &first, kBlock);
    if (n == 0) return;  // a pending reset waits for the first block that plays

    const bool reset = modulator.streamReset();
    modulator.clearStreamReset();
    if (reset) fadeIn(modulator, n);
    silenceNonFinite(n);
    followMonitoringSettings(n, reset);
    outputRing_.write(first, compositeBlock_, phaseBlock_, n, modulator.pilotOn());
}

// Blends from a pilot generated on the block's own phases into the composite,
// so the transmitter's pilot does not jump when a restarted stream comes in.
// A stream without a pilot fades in from silence.
void QuendrixPlayer::fadeIn(const MPXModulator& modulator, std::uint32_t n) {
    config_->logger.log(QuendrixLogger::kInfo, "Stream reset - Resuming playback");
    const std::uint32_t length = std::min(modulator.geometry().frame, n);
    const float level = modulator.pilotOn() ? modulator.pilotLevel() : 0.0f;
    const CarrierRecord* table = modulator.carriers().records;
    std::fill(fadePilot_, fadePilot_ + kFadeLimit, 0.0f);
    for (std::uint32_t i = 0; i < length; ++i) {
        float x = phaseBlock_[i] * static_cast<float>(CarrierTable::kStepsPerCycle);
        if (!(x >= 0.0f && x < 2.0f * CarrierTable::kStepsPerCycle)) x = 0.0f;  // only a fault upstream
        const auto k = static_cast<std::uint32_t>(x);
        const float f = x - static_cast<float>(k);
        const float a = table[k % CarrierTable::kStepsPerCycle].sin19;
        const float b = table[(k + 1) % CarrierTable::kStepsPerCycle].sin19;
        fadePilot_[i] = level * ((1.0f - f) * a + f * b);
    }
    const float span = static_cast<float>(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        const float w = static_cast<float>(i) / span;
        compositeBlock_[i] = w * compositeBlock_[i] + (1.0f - w) * fadePilot_[i];
    }
}

// Nothing that is not a number reaches the monitoring path or the sound card.
void QuendrixPlayer::silenceNonFinite(std::uint32_t n) {
    bool found = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!std::isfinite(compositeBlock_[i])) {
            compositeBlock_[i] = 0.0f;
            found = true;
        }
    }
    if (found && !nonFiniteRun_) {
        config_->logger.warning("Composite samples that are not numbers play as silence");
    }
    nonFiniteRun_ = found;
}

// Starts, stops or moves the monitoring stream as its settings say, and feeds
// the monitoring path while monitoring is on.
void QuendrixPlayer::followMonitoringSettings(std::uint32_t n, bool reset) {
    const RuntimeSettings& settings = config_->settings;
    const bool on = settings.monitorEnabled.load();
    const std::int32_t device = settings.monitorDevice.load();
    AudioCallbackProvider* stream = monitoringStream_.get();
    if (!on) {
        if (stream != nullptr && stream->started()) stream->stop();
        return;
    }
    if (stream != nullptr && device >= 0) {
        // A stream started on its old device is moved at once.
        if (!stream->started()) stream->start();
        if (device != stream->deviceIndex()) {
            config_->logger.log(QuendrixLogger::kInfo, "Changing soundcard to index {}", device);
            stream->changeDevice(device);
        }
    }
    if (monitoringPlayer_) monitoringPlayer_->process(compositeBlock_, n, reset);
}

Timestamp QuendrixPlayer::fillOutput(float* block, std::uint32_t count) {
    return outputFill_.fill(block, count, plusMode());
}

void QuendrixPlayer::setReadNotification(ReadNotification notification) {
    outputFill_.setReadNotification(std::move(notification));
}
