#pragma once
// Keeps a sound card playing at the pace of the incoming stream. For every
// block the owner asks `process` how many samples to take from the ring that
// feeds it; `process` checks the measured speeds of the incoming stream and of
// the card (and says when either leaves 1 +- 1/1900 or comes back), and sets
// the interpolator's step from the ratio of the two speeds, corrected so that
// the feeding ring stays half full. The correction starts with the fast gain
// after every control reset and relaxes towards the slow one each time the
// mean fill comes closer to the centre than ever before.
//
// The correction of the ratio is held to 1 +- 1/1900, or, for the composite
// on air, to 1 +- 1/20000 (setCorrectionLimit): 50 ppm keep the regenerated
// pilot within 1 Hz of 19 kHz beyond the measured speed ratio, and a larger
// fill error is the output ring's to mend with one move. While the ring's
// fill tells nothing of the speeds (its writer stands still because the
// stream stopped or lost packets beyond repair, or its reader waits for the
// stream's return), the owner says so, and the control holds its last
// correction.
//
// Used on one sound-card callback thread; nothing allocates after
// construction and no lock is taken. What a step noticed comes back with it,
// for the owner to tell the user and the log from that thread.

#include <cstdint>

#include "dsp/resample.h"

class alignas(64) AdaptiveResampler {
public:
    static constexpr std::int32_t kHistory = 1024;
    static constexpr std::int32_t kReportEvery = 8192;
    // The keys by which the owners' messages about the stream's speed replace each other.
    static constexpr std::int32_t kAlarmKeyTooFast = 7;
    static constexpr std::int32_t kAlarmKeyOk = 8;
    // The most the fill correction moves the ratio: the speed tolerance, and
    // the on-air limit of the composite outputs (1 Hz of the pilot is 52.6 ppm).
    static constexpr float kSpeedTolerance = 1.0f / 1900.0f;
    static constexpr float kOnAirCorrectionLimit = 1.0f / 20000.0f;

    // Whole seconds of the wall clock (the control restarts after a pause of
    // more than ten seconds or a clock set back by more than one).
    using WallSeconds = std::int64_t (*)();

    // What a step noticed, as bits of Step::events. A speed leaves or comes
    // back once per crossing, the stream's before the card's.
    enum Event : std::uint8_t {
        kStreamSpeedOff = 1 << 0,  // the incoming stream left the tolerance
        kStreamSpeedOk = 1 << 1,   // and came back (or is unknown again)
        kCardSpeedOff = 1 << 2,    // the card's playback rate left it
        kCardSpeedOk = 1 << 3,
        kSpeedReport = 1 << 4,     // every kReportEvery steps: both speeds, for the debug log
    };
    struct Step {
        std::int32_t take = 0;    // input samples to take and push
        std::uint8_t events = 0;  // Event bits
    };

    // `delaySeconds`: the decoder delay the fill gains scale with.
    AdaptiveResampler(float delaySeconds, std::uint32_t sampleRate);
    AdaptiveResampler(const AdaptiveResampler&) = delete;
    AdaptiveResampler& operator=(const AdaptiveResampler&) = delete;

    // The number of input samples to take and push before pulling `frames`
    // output frames, and what the step noticed. Speeds are negative while
    // unknown; `delaySeconds` is the decoder delay as set now. With
    // `fillOnHold` the ring's fill says nothing of the speeds now: the fill
    // enters no history and the last correction holds.
    Step process(std::uint32_t fill, std::uint32_t length, std::int32_t frames, double streamSpeed, double cardSpeed,
                 bool lastFillOk, float delaySeconds, bool fillOnHold = false);

    Resample<2>& resample() { return resample_; }
    const Resample<2>& resample() const { return resample_; }

    // The monitoring path's gain: ten times the slow one.
    void setFastGain(bool on) { fastGain_ = on; }
    void setCorrectionLimit(float limit) { correctionLimit_ = limit; }
    void setWallClock(WallSeconds clock) { wallSeconds_ = clock; }

    // Read-outs for tests and diagnostics.
    float gainBlend() const { return gainBlend_; }
    float runSeconds() const { return runSeconds_; }
    bool streamSpeedAlarm() const { return streamSpeedAlarm_; }
    bool cardSpeedAlarm() const { return cardSpeedAlarm_; }
    float lastCorrection() const { return correctionHistory_[(historyIndex_ + kHistory - 1) % kHistory]; }

private:
    friend struct AdaptiveResamplerTestAccess;

    void updateStep(float sampleRate, std::int32_t frames, float fill, float ratio, bool hold);
    // The fill correction from the histories, with `fill` entered into them.
    float fillCorrection(float fill);
    void resetControl();
    std::uint8_t checkSpeeds(double streamSpeed, double cardSpeed);

    float fillGain_;
    float gainBlend_ = 1.0f;
    std::int32_t filterTaps_ = 6;
    float fastFillGain_;
    float speedTolerance_ = kSpeedTolerance;
    float correctionLimit_ = kSpeedTolerance;
    float heldCorrection_ = 1.0f;  // the last correction, held while the writer stalls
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
