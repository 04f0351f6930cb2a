/*
 * Each callback, process refreshes the gains and speed alarms, lets updateStep set the
 * interpolator's step from the speed ratio and the ring fill, and then reads that step and the
 * interpolator's positions back to work out the samples to take. The fill reaches the step through
 * fillCorrection, whose three history rings share one index, so one slot holds the fill, level and
 * correction of the same call. That index points at the oldest entry until the slot is
 * overwritten, so old values must be read first.
 */
#include "dsp/adaptive_resampler.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>

#include "runtime/saturating.h"

namespace {

std::int64_t systemWallSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// The initializers lean on the member order in the class: fillGain_ stands before fastFillGain_,
// and tables_ before the resample_ that points to it.
AdaptiveResampler::AdaptiveResampler(float delaySeconds, std::uint32_t sampleRate)
    : fillGain_(2.0f * delaySeconds * 0.0005f),
      fastFillGain_(fillGain_),
      resample_(&tables_),
      sampleRate_(sampleRate),
      wallSeconds_(systemWallSeconds) {
    // The 528,384 sines of the tables are computed here, not in the first
    // callback, which has a few milliseconds at most.
    tapsBuilt_ = std::max(2, filterTaps_);
    resample_.design(tapsBuilt_);
    rebuildTables_ = false;
}

// Each alarm flag remembers the last verdict, so an event is raised only when the verdict changes.
// A stream speed of 1.001 raises kStreamSpeedOff once, however often it repeats, and a following
// -1 (unknown) counts as inside and raises kStreamSpeedOk. A speed of exactly 0 counts as outside.
std::uint8_t AdaptiveResampler::checkSpeeds(double streamSpeed, double cardSpeed) {
    const float low = 1.0f - speedTolerance_;
    const float high = 1.0f + speedTolerance_;
    const auto outside = [low, high](double speed) {
        const auto s = static_cast<float>(speed);
        return s >= 0.0f && (s < low || s > high);
    };
    std::uint8_t events = 0;
    if (outside(streamSpeed)) {
        if (!streamSpeedAlarm_) {
            streamSpeedAlarm_ = true;
            events |= kStreamSpeedOff;
        }
    } else if (streamSpeedAlarm_) {
        streamSpeedAlarm_ = false;
        events |= kStreamSpeedOk;
    }
    if (outside(cardSpeed)) {
        if (!cardSpeedAlarm_) {
            cardSpeedAlarm_ = true;
            events |= kCardSpeedOff;
        }
    } else if (cardSpeedAlarm_) {
        cardSpeedAlarm_ = false;
        events |= kCardSpeedOk;
    }
    return events;
}

AdaptiveResampler::Step AdaptiveResampler::process(std::uint32_t fill, std::uint32_t length, std::int32_t frames,
                                                   double streamSpeed, double cardSpeed, bool lastFillOk,
                                                   float delaySeconds, bool fillOnHold) {
    const float delay = delaySeconds;
    fillGain_ = (delay + delay) * 0.0005f;
    fastFillGain_ = fastGain_ ? fillGain_ * 10.0f : fillGain_;
    speedTolerance_ = 0.00052631577f;

    Step step;
    step.events = checkSpeeds(streamSpeed, cardSpeed);
    // Unless both speeds are known, the ratio is 1 and the fill alone steers the step.
    const double ratio = streamSpeed > 0.0 && cardSpeed > 0.0 ? streamSpeed / cardSpeed : 1.0;

    reportCounter_ = (reportCounter_ + 1) % kReportEvery;
    if (reportCounter_ == 0) {
        step.events |= kSpeedReport;
    }

    // An empty ring after a failed fill is entered as half full, so it does not pull the
    // correction.
    const float fillFraction = lastFillOk || fill != 0
                                   ? static_cast<float>(fill) / static_cast<float>(std::max<std::uint32_t>(length, 1))
                                   : 0.5f;
    updateStep(static_cast<float>(sampleRate_), frames, fillFraction, static_cast<float>(ratio), fillOnHold);

    // Both positions wrap, so the difference is folded into +-16384: write index 10, read position
    // 32760 and half width 6 give -32756, which becomes 12 samples ahead.
    double ahead = static_cast<double>(resample_.writeIndex()) - resample_.readPosition() -
                   static_cast<double>(resample_.halfWidth());
    if (ahead < -16384.0) ahead += 32768.0;
    if (ahead > 16384.0) ahead -= 32768.0;
    const double stepSize = static_cast<double>(resample_.step());
    // This is frames * step - ahead, rounded, plus one spare sample: 480 frames at step 1 with 6
    // ahead give 475.5, truncated to 475 where 474 would just do.
    step.take = static_cast<std::int32_t>((static_cast<double>(frames) - ahead / stepSize) * stepSize + 1.5);
    return step;
}

// Puts the control at the centre with the full fast gain (gainBlend_ 2). historyIndex_ keeps its
// place, so historyFull_ returns at the next wrap, at most 1024 entries later.
void AdaptiveResampler::resetControl() {
    runSeconds_ = 0.0f;
    gainBlend_ = 2.0f;
    bestDeviation_ = 2.0f;
    settleCount_ = 0;
    std::fill(std::begin(levelHistory_), std::end(levelHistory_), 1.0f);
    std::fill(std::begin(fillHistory_), std::end(fillHistory_), 0.5f);
    warmUp_ = true;
    historyFull_ = false;
    heldCorrection_ = 1.0f;
}

void AdaptiveResampler::updateStep(float sampleRate, std::int32_t frames, float fill, float ratio, bool hold) {
    float r = ratio;
    if (r < 0.5f || r > 2.0f) r = 1.0f;  // also a NaN

    if (rebuildTables_ || filterTaps_ != tapsBuilt_) {
        tapsBuilt_ = std::max(2, filterTaps_);
        resample_.design(tapsBuilt_);
        rebuildTables_ = false;
    }

    runSeconds_ += static_cast<float>(frames) / std::max(1.0f, sampleRate);

    const std::int64_t now = wallSeconds_();
    const std::int64_t elapsed = now - lastClock_;
    lastClock_ = now;
    // lastClock_ starts at 0, so with the system clock the first step also resets, which replaces
    // the zeroed fill and level histories by centred ones.
    if (elapsed > 10 || elapsed < -1) resetControl();

    if (!hold) heldCorrection_ = fillCorrection(fill);
    // With the default tolerance the range is about 1.000737, so a measured ratio of 1.01 is still
    // held to 1.000737.
    const float range = 1.0f + speedTolerance_ + extraRange_;
    float x = std::max(1.0f / range, std::min(range, r * heldCorrection_));
    x = std::max(0.5f, std::min(2.0f, x));
    resample_.setRates(sampleRate, sampleRate / x);
}

float AdaptiveResampler::fillCorrection(float fill) {
    const std::int32_t i = historyIndex_;
    // The slot still holds the fill of 1024 entries ago, so du is the drift over one whole
    // history. Half of it is added to the fill below: 0.50 then and 0.52 now give a level of 0.53.
    float du = fill - fillHistory_[i];
    fillHistory_[i] = fill;
    float level = fill;
    if (historyFull_) {
        if (warmUp_) {
            // On the first pass with a full history the drift is faded in, from 0 at slot 0 to
            // 1023/1024 at the last slot.
            du = du * static_cast<float>(i) / 1024.0f;
            if (i == kHistory - 1) warmUp_ = false;
        }
        const float e = correctionHistory_[i] - 1.0f;
        if (std::fabs(e) > 0.000001f) {
            // The drift counts only as far as the old correction is still in force: 1.0004 then
            // and 1.0001 in the latest call keep a quarter of it, and a change of sign drops it.
            // The test above avoids dividing by almost nothing.
            const float h = std::clamp((correctionHistory_[(i + kHistory - 1) % kHistory] - 1.0f) / e, 0.0f, 1.0f);
            du = du * h;
        }
        level = fill + 0.5f * du;
    }
    const float v = std::min(2.0f, std::max(0.0f, 2.0f * level));
    levelHistory_[i] = v;
    historyIndex_ = (i + 1) % kHistory;
    if (historyIndex_ == 0) historyFull_ = true;

    float sum = 0.0f;
    for (const float slot : levelHistory_) sum += slot;
    const float y = sum / 1024.0f;

    // When the mean and the newest level lie on opposite sides of 1, the fill is already crossing
    // the centre, so the blended term drops out and only the slow term below remains.
    const float x0 = (y < 1.0f && 1.0f < v) || (v < 1.0f && 1.0f < y) ? 1.0f : y;
    const float g = gainBlend_ - 1.0f;
    const float h = g * std::sqrt(std::min(1.0f, 2.0f * g));
    const float k = (1.0f - h) * fillGain_ + h * fastFillGain_;
    const float d = x0 - 1.0f;
    // The blended term is quadratic near the centre and linear from a deviation of 0.5. For a mean
    // of 1.1 it is 0.02 * k, against 0.1 * fillGain_ from the slow term, so it wins only while k
    // is above five times the slow gain.
    float correction = 1.0f + d * std::min(1.0f, 2.0f * std::fabs(d)) * k;
    if (y > 1.0f) correction = std::max(correction, 1.0f + (y - 1.0f) * fillGain_);
    if (y < 1.0f) correction = std::min(correction, 1.0f + (y - 1.0f) * fillGain_);

    const float c1 = std::max(1.0f / (1.0f + correctionLimit_), std::min(1.0f + correctionLimit_, correction));
    correctionHistory_[i] = c1;

    if (runSeconds_ > 20.0f) {
        // One a callback for as long as the card plays: held at its top.
        saturatingIncrement(settleCount_);
        if (settleCount_ > 2048) {
            // A mean of 0.8 and one of 1.25 both count as a deviation of 1.25. gainBlend_ and
            // bestDeviation_ both start at 2 and shrink by the same factor, so the blend falls
            // towards 1, the slow gain, and rises again only by a reset.
            const float dv = std::max(y, 1.0f / y);
            if (dv < bestDeviation_) {
                gainBlend_ = gainBlend_ * dv / bestDeviation_;
                bestDeviation_ = dv;
            }
        }
    }
    return c1;
}
