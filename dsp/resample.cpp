/*
 * Converts a stream between sample rates by weighting the ring frames around a fractional read
 * position with a windowed sinc. design must run first, since it sets the half-width and fills the
 * tables that pullChannels reads; setRates may then change the ratio without rebuilding them. The
 * pushes move only the write index and the pulls only the read position, and the masked distance
 * between the two tells how much input lies ahead.
 */
#include "dsp/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

template <int Channels>
void Resample<Channels>::setRates(float inputRate, float outputRate) {
    if (inputRate > 0.0f && outputRate > 0.0f) {
        const float ratio = outputRate / inputRate;
        cutoff_ = std::min(1.0f, ratio);
        // From 96000 to 48000 the ratio is 0.5, so the cutoff is 0.5 and each output frame moves 2
        // input frames on. The floor keeps the read position advancing.
        step_ = std::max(0.001f, 1.0f / ratio);
    } else {
        cutoff_ = 1.0f;
        step_ = 1.0f;
    }
}

template <int Channels>
void Resample<Channels>::design(std::int32_t taps) {
    setRates(1.0f, 1.0f);
    // setRates has just made the cutoff 1, so this rounds taps itself, and a later rate change
    // leaves the width alone. The cap gives at most 2 × 511 + 1 = 1023 window entries, within the
    // table's 1024.
    halfWidth_ = std::min(static_cast<std::int32_t>(static_cast<float>(taps) / cutoff_ + 0.5f), kMaxHalfWidth);
    readPosition_ = 0.0;
    writeIndex_ = 0;
    const std::int32_t n = halfWidth_;
    for (std::int32_t i = 0; i <= 2 * n; ++i) {
        // Dividing by n + 1 puts the zeros of the window one tap outside it, so the end taps still
        // count.
        const double distance = static_cast<double>(std::abs(i - n)) / static_cast<double>(n + 1);
        tables_->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (1.0 - distance)));
    }
    for (std::int32_t j = 0; j < ResampleTables::kSincSize; ++j) {
        const double x = static_cast<double>(j - ResampleTables::kSincCentre) / ResampleTables::kSincPerSample;
        tables_->sinc[j] =
            j == ResampleTables::kSincCentre ? 1.0f
                                             : static_cast<float>(std::sin(std::numbers::pi * x) / (std::numbers::pi * x));
    }
}

template <int Channels>
void Resample<Channels>::push(const float* frames, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        float* slot = ring_[(writeIndex_ + i) & kRingMask];
        for (int c = 0; c < Channels; ++c) slot[c] = frames[i * Channels + c];
    }
    writeIndex_ = (writeIndex_ + std::max(count, 0)) & kRingMask;
}

template <int Channels>
void Resample<Channels>::pushMono(const float* samples, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) ring_[(writeIndex_ + i) & kRingMask][0] = samples[i];
    writeIndex_ = (writeIndex_ + std::max(count, 0)) & kRingMask;
}

template <int Channels>
template <int Used>
std::int32_t Resample<Channels>::pullChannels(float* output, std::int32_t frames, std::int32_t stride) {
    const std::int32_t n = halfWidth_;
    const float* window = tables_->window;
    const float* sinc = tables_->sinc;
    const std::int32_t buffered =
        (writeIndex_ - static_cast<std::int32_t>(readPosition_) - n) & kRingMask;
    // With 100 frames buffered and a step of 2, 49 frames are planned; the room test, true while
    // frame ip + n has been written, then admits a 50th.
    const std::int32_t planned =
        std::clamp(static_cast<std::int32_t>(static_cast<float>(buffered) / step_) - 1, 0, std::max(frames, 0));
    std::int32_t i = 0;
    for (;; ++i) {
        const std::int32_t ip = static_cast<std::int32_t>(readPosition_);
        const bool room = i < frames && ((writeIndex_ - ip) & kRingMask) > n;
        if (!(i < planned || room)) break;
        const float phi = static_cast<float>(readPosition_) - static_cast<float>(ip);
        float sum[Used] = {};
        float weightSum = 0.0f;
        for (std::int32_t k = -n; k <= n; ++k) {
            // A cutoff below 1 stretches the sinc over more taps. For k = 1, phi = 0.25 and cutoff
            // 1, t is 0.75 and z is 264192 + 192 = 264384.
            const float t = (static_cast<float>(k) - phi) * cutoff_;
            const float z = t * static_cast<float>(ResampleTables::kSincPerSample) +
                            static_cast<float>(ResampleTables::kSincCentre);
            const auto j = static_cast<std::int32_t>(z);
            const float f = z - static_cast<float>(j);
            const float weight = (sinc[j] * (1.0f - f) + sinc[j + 1] * f) * window[k + n];
            const float* slot = ring_[(ip + k) & kRingMask];
            for (int c = 0; c < Used; ++c) sum[c] += slot[c] * weight;
            weightSum += weight;
        }
        for (int c = 0; c < Used; ++c) output[i * stride + c] = sum[c] / weightSum;
        readPosition_ += static_cast<double>(step_);
        // Wrapping keeps the position small, which leaves the float phi enough bits for the
        // fraction.
        if (readPosition_ >= kRingFrames) readPosition_ -= kRingFrames;
    }
    return i;
}

template <int Channels>
std::int32_t Resample<Channels>::pull(float* output, std::int32_t frames) {
    return pullChannels<Channels>(output, frames, Channels);
}

template <int Channels>
std::int32_t Resample<Channels>::pullMono(float* output, std::int32_t frames) {
    return pullChannels<1>(output, frames, 1);
}

// The member bodies live in this source file, so another channel count needs its own instantiation
// here and an extern declaration in the header.
template class Resample<2>;
