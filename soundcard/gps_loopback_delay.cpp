#include "soundcard/gps_loopback_delay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/real_fft.h"
#include "runtime/gps_status.h"
#include "runtime/saturating.h"

namespace {

constexpr std::int32_t kAnalysedBins[] = {1, 2, 4, 8, 16, 32, 64, 128};
constexpr float kTwoPi = 6.2831855f;

}  // namespace

GpsLoopbackDelay::GpsLoopbackDelay(void* fftWork) : fftWork_(fftWork) {
    // Each sine's phase is reduced to its own period before the sine is taken,
    // so the table repeats exactly every 4096 frames: phases formed in single
    // precision this far into the table would be off by up to a fiftieth of a
    // frame at the fastest sine, and the delay measured from them with it.
    for (std::int32_t n = 0; n < kReferenceLength; ++n) {
        double sum = 0.0;
        for (int k = 0; k < 8; ++k) {
            const std::int32_t period = 4096 >> k;
            sum += std::sin(2.0 * std::numbers::pi * static_cast<double>(n % period) / static_cast<double>(period));
        }
        double sample = sum / 32.0;
        if (n < kMarkerBlock) sample += std::sin(std::numbers::pi * static_cast<double>(n) / 4.0) / 16.0;
        referenceSignal_[n] = static_cast<float>(sample);
    }
    reset();
}

void GpsLoopbackDelay::reset() {
    loopbackRingIndex_ = 0;
    referenceReadIndex_ = 0;
    loopbackInputCount_ = 0;
    markerPositionIndex_ = 0;
    loopbackStableCount_ = 0;
    markerPeak_ = 0.0f;
    markerAverage_ = 0.0f;
    std::fill(std::begin(markerPositions_), std::end(markerPositions_), -1);
    markerCentre_ = -1;
    loopbackFastMean_ = 0.0;
    loopbackDelaySamples_ = 0.0;
    keptDelaySamples_ = 0.0;
    referenceExpected_ = false;
    switchedOff_ = false;
}

void GpsLoopbackDelay::playReference(float* output, std::uint32_t frames, std::int32_t channels) {
    for (std::uint32_t i = 0; i < frames; ++i) {
        output[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) + 1] = referenceSignal_[referenceReadIndex_];
        referenceReadIndex_ = (referenceReadIndex_ + 1) % kReferenceLength;
    }
}

bool GpsLoopbackDelay::measure(const float* input, std::uint32_t frames, std::int32_t channels,
                               std::int32_t inputChannel, std::uint32_t rate, GpsStatus& status) {
    if (channels < 2 || inputChannel < 0 || inputChannel >= channels) {
        if (loopbackDelaySamples_ != 0.0) keptDelaySamples_ = loopbackDelaySamples_;
        loopbackStableCount_ = 0;
        loopbackFastMean_ = 0.0;
        loopbackDelaySamples_ = 0.0;
        referenceExpected_ = false;
        switchedOff_ = true;
        status.loopbackReferenceLost = false;
        return false;
    }
    if (switchedOff_) {
        // Switched on again: the reference is due from now on.
        switchedOff_ = false;
        referenceExpected_ = true;
        status.secondsSinceBurst = 0.0f;
    }
    float best = -1.0f;
    std::int32_t bestPosition = -1;
    const std::int32_t startIndex = loopbackRingIndex_;
    for (std::uint32_t i = 0; i < frames; ++i) {
        loopbackRing_[loopbackRingIndex_] =
            input[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(inputChannel)];
        loopbackRingIndex_ = (loopbackRingIndex_ + 1) % kRingSize;
        loopbackInputCount_ = (loopbackInputCount_ + 1) % kReferenceLength;
        if (loopbackRingIndex_ % kMarkerBlock != 0) continue;
        const std::int32_t first = (loopbackRingIndex_ - kMarkerBlock + kRingSize) % kRingSize;
        platform::RealFft::forwardTo(7, loopbackRing_ + first, loopbackSpectrum_, fftWork_);
        const float re = loopbackSpectrum_[32];
        const float im = loopbackSpectrum_[33];
        const float g = std::sqrt(re * re + im * im);
        markerPeak_ = std::max(markerPeak_ * 0.9999f, g);
        markerAverage_ = 0.01f * g + 0.99f * markerAverage_;
        if (g > 0.5f * markerPeak_ && g > 12.0f * markerAverage_ && g >= best) {
            best = g;
            bestPosition = (loopbackInputCount_ + kReferenceLength - kMarkerBlock) % kReferenceLength;
        }
    }

    const float seconds = static_cast<float>(frames) / static_cast<float>(rate);
    if (bestPosition >= 0) {
        markerPositions_[markerPositionIndex_] = bestPosition;
        markerPositionIndex_ = (markerPositionIndex_ + 1) % kMarkerSlots;
        const auto [lo, hi] = std::minmax_element(std::begin(markerPositions_), std::end(markerPositions_));
        if (*lo >= 0 && *hi - *lo <= kMarkerBlock) markerCentre_ = (*lo + *hi) / 2;
        status.burstPosition = static_cast<float>(bestPosition) / static_cast<float>(rate);
        status.secondsSinceBurst = seconds;
        referenceExpected_ = true;
    } else {
        status.secondsSinceBurst += seconds;
    }
    const bool wasLost = status.loopbackReferenceLost;
    status.loopbackReferenceLost = referenceExpected_ && !(status.secondsSinceBurst <= kLostAfter);
    if (status.loopbackReferenceLost) {
        if (!wasLost && loopbackDelaySamples_ == 0.0 && keptDelaySamples_ != 0.0) {
            // Switched on again and nothing came back: as after a cut, the
            // delay measured last is kept.
            loopbackDelaySamples_ = keptDelaySamples_;
            status.loopbackDelay = static_cast<float>(keptDelaySamples_ / static_cast<double>(rate));
        }
        // Nothing to analyse: what the input carries now is not the reference.
        loopbackStableCount_ = 0;
        status.loopbackLocked = false;
        return true;
    }

    if (frames >= static_cast<std::uint32_t>(kRingSize) || startIndex > loopbackRingIndex_) analysePhases(rate, status);
    return true;
}

void GpsLoopbackDelay::analysePhases(std::uint32_t rate, GpsStatus& status) {
    platform::RealFft::forwardTo(12, loopbackRing_, loopbackSpectrum_, fftWork_);
    float q = 0.0f;
    float offset = 0.0f;
    float magnitude = 0.0f;
    for (std::int32_t bin : kAnalysedBins) {
        const float period = 4096.0f / static_cast<float>(bin);
        const float re = loopbackSpectrum_[2 * bin];
        const float im = loopbackSpectrum_[2 * bin + 1];
        magnitude += std::fabs(re) + std::fabs(im);
        const float phase = std::fabs(re) < 1e-12f ? 0.0f : std::atan(re / im);
        const float p = phase / kTwoPi * period;
        if (bin == 1) {
            q = p;
            continue;
        }
        const float d = p + offset - q;
        if (d > period / 4.0f) {
            offset -= period / 2.0f;
        } else if (d < -period / 4.0f) {
            offset += period / 2.0f;
        }
        q = p + offset;
    }
    const float f = q;
    const auto n = std::trunc((1024.0f + static_cast<float>(markerCentre_) - f) * (1.0f / 2048.0f));
    const float fine = f + 2048.0f * n;
    // A silent input has every phase 0, which reads as a delay of a multiple
    // of 2048 frames: no reference, nothing measured.
    if (markerCentre_ < 0 || !(magnitude > 1e-6f) || std::fabs(static_cast<float>(markerCentre_) - fine) > 128.0f) {
        loopbackStableCount_ = 0;
        status.loopbackLocked = false;
        return;
    }
    loopbackFastMean_ = 0.99 * loopbackFastMean_ + 0.01 * static_cast<double>(fine);
    if (std::fabs(fine - static_cast<float>(loopbackFastMean_)) >= static_cast<float>(rate) / 500'000.0f) {
        loopbackStableCount_ = 0;
        status.loopbackLocked = false;
        return;
    }
    // The count stops at the lock threshold: a counter that wrapped would drop the lock.
    saturatingIncrement(loopbackStableCount_);
    if (loopbackStableCount_ < kLockCount) {
        status.loopbackLocked = false;
        return;
    }
    // The first lock, or a lock again on a delay that has changed meanwhile
    // (the card reopened, the loop rewired), takes the new delay at once: the
    // output moves once to it instead of following a slow mean.
    const bool relocked = loopbackStableCount_ == kLockCount;
    const bool moved = std::fabs(static_cast<double>(fine) - loopbackDelaySamples_) > kNewDelay;
    const double m = loopbackDelaySamples_ == 0.0 || (relocked && moved) ? static_cast<double>(fine)
                                                                         : loopbackDelaySamples_;
    loopbackDelaySamples_ = 0.01 * static_cast<double>(fine) + 0.99 * m;
    status.loopbackLocked = true;
    status.loopbackDelay = static_cast<float>(loopbackDelaySamples_ / static_cast<double>(rate));
}
