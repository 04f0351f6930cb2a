#include "dsp/tilt.h"

#include <cmath>

namespace {

constexpr float kInputLimit = 4e9f;
constexpr double kStateLimit = 4e27;
constexpr double kStateFloor = 3.9e27;

}  // namespace

Tilt::Tilt(float rate, float rcSetting) {
    sampleRate = rate;
    rc_ = rcSetting;
    update();
}

void Tilt::reset() {
    rc_ = kResetRc;
    for (auto& stage : state_) {
        for (double& s : stage) {
            s = 0.0;
        }
    }
}

void Tilt::followRc(float rcSetting) {
    if (!(rcSetting == rc_)) {
        rc_ = rcSetting;
        update();
    }
}

void Tilt::update() {
    for (auto& stage : state_) {
        for (double& s : stage) {
            if (std::isnan(s) || s <= -kStateLimit || s >= kStateLimit) {
                s = 0.0;
            } else if (s < -kStateFloor) {
                s = -kStateFloor;
            }
        }
    }
    // A NaN time constant would give NaN coefficients and a silent-to-NaN
    // output; it switches the correction off like any value beyond the range.
    if (!(std::fabs(rc_) <= kMaxActiveRc)) {
        pole_ = 0.0;
        feed_ = 0.0;
        return;
    }
    const float stageTimeConstant = 2.0f * std::fabs(rc_);
    const double interval = 1.0 / static_cast<double>(sampleRate);
    const double alpha = interval / (interval + static_cast<double>(stageTimeConstant));
    pole_ = 1.0 - alpha;
    feed_ = rc_ >= 0.0f ? alpha : -alpha;
}

void Tilt::apply(float* samples, std::int32_t frames, std::int32_t channels) {
    if (samples == nullptr || frames <= 0 || channels < 1 || channels > kChannels) {
        return;
    }
    const double pole = pole_;
    const double feed = feed_;
    if (pole == 0.0 && feed == 0.0) {
        // Switched off: only the guard acts, every other sample (a negative
        // zero included) passes bit for bit, and a stage that passed a sample
        // holds 0 as the arithmetic would leave it.
        for (std::int32_t frame = 0; frame < frames; ++frame) {
            for (std::int32_t c = 0; c < channels; ++c) {
                float& sample = samples[frame * channels + c];
                if (std::isnan(sample) || sample < -kInputLimit || sample > kInputLimit) {
                    sample = 0.0f;
                } else {
                    state_[0][c] = 0.0;
                    state_[1][c] = 0.0;
                }
            }
        }
        return;
    }
    for (std::int32_t frame = 0; frame < frames; ++frame) {
        for (std::int32_t c = 0; c < channels; ++c) {
            float& sample = samples[frame * channels + c];
            float x = sample;
            if (std::isnan(x) || x < -kInputLimit || x > kInputLimit) {
                sample = 0.0f;
                continue;
            }
            for (int j = 0; j < kStages; ++j) {
                const double u = state_[j][c] * pole;
                state_[j][c] = static_cast<double>(x) * feed + u;
                x = x + static_cast<float>(u);
            }
            sample = x;
        }
    }
}
