// The pilot tracker of MPXModulator. Every packet carries the phase of the
// encoder's 19 kHz pilot at its end; once per chunk the tracker compares it
// with what its own phase accumulator predicts for that instant, bends the
// accumulator's step for the length of this one chunk to remove the error
// (within ±(2 Hz + compensation)), and writes the pilot phase of every sample.
//
// An error of at least one sample's worth of pilot advance is out of
// tolerance. A persistent offset (more than 1000 net out-of-tolerance chunks)
// widens the frequency limit in 0.5 Hz steps, up to 8 Hz; a step that leads to
// a lock is confirmed after more than 10,000 chunks, with one more 0.5 Hz.
// Phase-shift reports are held after every discontinuity until an in-tolerance
// chunk at least one second later.
//
// The chunk counters run for as long as the stream does (a year is 3 x 10^9
// chunks of 10 ms): they stop at their top instead of wrapping.

#include <algorithm>
#include <cmath>

#include "player/mpx_modulator.h"
#include "runtime/instance_config.h"
#include "runtime/saturating.h"
#include "runtime/status_messages.h"

namespace {

constexpr std::int32_t kUnlockedLimit = 1000;
constexpr std::int32_t kLockedReportMinimum = 1000;
constexpr std::int32_t kConfirmAfter = 10000;
constexpr float kCompensationStep = 0.5f;
constexpr float kCompensationCeiling = 8.0f;
constexpr float kBaseLimitHz = 2.0f;
constexpr std::int64_t kHoldNanoseconds = 1'000'000'000;

// The wrap modes of the phase error.
constexpr std::int32_t kWrapSymmetric = 2;
constexpr std::int32_t kWrapUp = 0;    // a negative error is moved up one cycle
constexpr std::int32_t kWrapDown = 1;  // a positive error is moved down one cycle

}  // namespace

void MPXModulator::trackPilot(Timestamp ts, float* phases, std::uint32_t count, double pilotPhase,
                              Timestamp pilotPhaseTimestamp) {
    QuendrixLogger::Logger& log = config_->logger;
    const double nominalStep = pilot_.pilotFrequency / pilot_.sampleRate;
    const double limit = static_cast<double>(frequencyCompensation_ + kBaseLimitHz) / pilot_.sampleRate;
    const std::uint32_t distance = timestamp::low32(pilotPhaseTimestamp) - timestamp::low32(ts);

    if (ts != expectedTimestamp_) {
        pilotResync_ = true;
        pilotResyncTime_ = clock_.nanoseconds();
    }

    double correction = 0.0;
    // A phase word outside one cycle can only come from a fault upstream: the
    // chunk runs at the nominal step and the counters stay as they are.
    if (std::isfinite(pilotPhase) && pilotPhase >= 0.0 && pilotPhase <= 1.0) {
        const double advance = static_cast<double>(distance) * nominalStep;
        const double predicted = pilot_.phase + advance;
        double error = pilotPhase - pilot_.phase - advance + std::trunc(predicted);
        if (unwrapMode_ == kWrapSymmetric) {
            if (error >= 0.5) {
                error -= 1.0;
            } else if (error <= -0.5) {
                error += 1.0;
            }
        } else if (unwrapMode_ == kWrapUp) {
            if (error < 0.0) error += 1.0;
        } else if (error > 0.0) {
            error -= 1.0;
        }

        if (std::abs(error) >= nominalStep) {
            const std::int32_t unlocked = saturatingAdd(unlockedChunks_, 1);
            if (unlocked > kUnlockedLimit) {
                if (frequencyCompensation_ < kCompensationCeiling) {
                    frequencyCompensation_ += kCompensationStep;
                    compensationActive_ = true;
                    unlockedChunks_ = 0;
                    chunksSinceStep_ = 0;
                } else {
                    saturatingIncrement(chunksSinceStep_);
                    unlockedChunks_ = unlocked;
                    if (!compensationLimitReported_) {
                        compensationLimitReported_ = true;
                        postStatusMessage(config_->statusMessages, kStatusWarning,
                                          "Pilot frequency is too far off from 19 kHz to compensate. Something may be "
                                          "wrong in your stereo coder or with the samplerate of the Quendrix encoder.");
                        log.warning(
                            "Pilot frequency is too far off from 19 kHz to compensate. Something may be wrong in your "
                            "stereo coder or with the samplerate of the Quendrix encoder.");
                    }
                }
            } else {
                saturatingIncrement(chunksSinceStep_);
                unlockedChunks_ = unlocked;
            }
            if (!pilotResync_) {
                if (lockedChunks_ > kLockedReportMinimum) {
                    postStatusMessage(config_->statusMessages, kStatusWarning, "Pilot phase shift detected ({}).",
                                      error);
                }
                log.warning("Pilot phase shift detected ({}).", error);
                lockedChunks_ = 0;
            }
            // While the error keeps its sign it is wrapped on that side, so an
            // error growing past half a cycle keeps growing instead of flipping.
            if (unwrapMode_ == kWrapSymmetric) unwrapMode_ = error > 0.0 ? kWrapUp : kWrapDown;
        } else {
            unwrapMode_ = kWrapSymmetric;
            const std::int32_t unlocked = std::max(unlockedChunks_ - 1, 0);
            const std::int32_t sinceStep = saturatingAdd(chunksSinceStep_, 1);
            if (compensationActive_ && sinceStep > kConfirmAfter && unlocked < kUnlockedLimit) {
                frequencyCompensation_ += kCompensationStep;
                compensationActive_ = false;
                lockedChunks_ = 0;
                unlockedChunks_ = 0;
                chunksSinceStep_ = 0;
                const float limitHz = frequencyCompensation_ + kBaseLimitHz;
                postStatusMessage(config_->statusMessages, kStatusWarning,
                                  "Pilot frequency has a bigger than 2 Hz offset from 19 kHz. Compensating for a {} "
                                  "Hz offset.",
                                  limitHz);
                log.warning(
                    "Pilot frequency has a bigger than 2 Hz offset from 19 kHz. Compensating for a {} Hz offset.",
                    limitHz);
            } else {
                chunksSinceStep_ = sinceStep;
                unlockedChunks_ = unlocked;
                saturatingIncrement(lockedChunks_);
            }
            if (pilotResync_ && (clock_.nanoseconds() - pilotResyncTime_) / kHoldNanoseconds > 0) {
                pilotResync_ = false;
            }
        }

        // The correction holds for this chunk only; the next starts from the
        // nominal step again.
        const std::uint32_t span = std::max(count, distance);
        if (span > 0) {
            correction = error / static_cast<double>(span);
            correction = error >= 0.0 ? std::min(correction, limit) : std::max(correction, -limit);
        }
    }

    // Each phase from its index, so a vectorised loop gives the same values.
    const double step = nominalStep + correction;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto v = static_cast<float>(pilot_.phase + static_cast<double>(i) * step);
        phases[i] = v - std::trunc(v);
    }
    const double end = pilot_.phase + static_cast<double>(count) * step;
    pilot_.phase = end - std::trunc(end);
}
