#pragma once
// Keeps a sound card playing at the pace of the incoming stream. For every
// block the owner asks `process` how many samples to take from the ring that
// feeds it; `process` checks the measured speeds of the incoming stream and of
// the card (and reports when either leaves 1 +- 1/1900), and sets the
// interpolator's step from the ratio of the two speeds, corrected so that the
// feeding ring stays half full. The correction starts with the fast gain after
// every control reset and relaxes towards the slow one each time the mean fill
// comes closer to the centre than ever before.
//
// Used on one sound-card callback thread; nothing allocates after
// construction and no lock is taken: user messages go to the stream's
// callback message queue.

#include <cstdint>

#include "dsp/resample.h"

class CallbackMessageQueue;
class QuendrixInstanceConfig;

class alignas(64) AdaptiveResampler {
public:
    static constexpr std::int32_t kHistory = 1024;
    static constexpr std::int32_t kReportEvery = 8192;
    static constexpr std::int32_t kAlarmKeyTooFast = 7;
    static constexpr std::int32_t kAlarmKeyOk = 8;

    // Whole seconds of the wall clock (the control restarts after a pause of
    // more than ten seconds or a clock set back by more than one).
    using WallSeconds = std::int64_t (*)();

    // `messages`: where the user messages go; without one they are posted
    // straight to the message ring (owners outside a callback).
    AdaptiveResampler(QuendrixInstanceConfig* config, std::uint32_t sampleRate, CallbackMessageQueue* messages);
    AdaptiveResampler(const AdaptiveResampler&) = delete;
    AdaptiveResampler& operator=(const AdaptiveResampler&) = delete;

    // The number of input samples to take and push before pulling `frames`
    // output frames. Speeds are negative while unknown.
    std::int32_t process(std::uint32_t fill, std::uint32_t length, std::int32_t frames, double streamSpeed,
                         double cardSpeed, bool lastFillOk);

    Resample<2>& resample() { return resample_; }
    const Resample<2>& resample() const { return resample_; }

    // The monitoring path's gain: ten times the slow one.
    void setFastGain(bool on) { fastGain_ = on; }
    void setFilterTaps(std::int32_t taps) { filterTaps_ = taps; }
    void setWallClock(WallSeconds clock) { wallSeconds_ = clock; }

    // Read-outs for tests and diagnostics.
    float gainBlend() const { return gainBlend_; }
    float runSeconds() const { return runSeconds_; }
    bool streamSpeedAlarm() const { return streamSpeedAlarm_; }
    bool cardSpeedAlarm() const { return cardSpeedAlarm_; }
    float lastCorrection() const { return correctionHistory_[(historyIndex_ + kHistory - 1) % kHistory]; }

private:
    friend struct AdaptiveResamplerTestAccess;

    void updateStep(float sampleRate, std::int32_t frames, float fill, float ratio);
    void resetControl();
    void checkSpeeds(double streamSpeed, double cardSpeed);
    void report(std::int32_t type, std::int32_t key, bool keyed, std::int32_t level, const char* text);

    QuendrixInstanceConfig* const config_;
    CallbackMessageQueue* const messages_;
    float fillGain_;
    float gainBlend_ = 1.0f;
    std::int32_t filterTaps_ = 6;
    float fastFillGain_;
    float speedTolerance_ = 1.0f / 1900.0f;
    const float extraRange_ = 1.0f / 4750.0f;
    ResampleTables tables_;
    Resample<2> resample_;
    std::int64_t lastClock_ = 0;
    float runSeconds_ = 0.0f;
    std::int32_t settleCount_ = 0;
    float bestDeviation_ = 2.0f;
    bool historyFull_ = false;
    bool warmUp_ = true;
    std::int32_t historyIndex_ = 0;
    float levelHistory_[kHistory] = {};
    float fillHistory_[kHistory] = {};
    float correctionHistory_[kHistory] = {};
    std::int32_t tapsBuilt_ = 0;
    bool rebuildTables_ = true;
    const std::uint32_t sampleRate_;
    std::int32_t reportCounter_ = 0;
    bool fastGain_ = false;
    bool streamSpeedAlarm_ = false;
    bool cardSpeedAlarm_ = false;
    WallSeconds wallSeconds_;
};
