#include "soundcard/gps_synced_soundcard_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "runtime/gps_mark_ring.h"
#include "output/composite_source.h"
#include "output/mpx_output_ring.h"
#include "platform/clock.h"
#include "platform/real_fft.h"
#include "runtime/instance_config.h"
#include "runtime/saturating.h"
#include "runtime/timestamp.h"
#include "soundcard/audio_callback_provider.h"
#include "soundcard/resampler_reports.h"

namespace {

constexpr std::uint32_t kSecondsPerDay = GpsSyncedSoundcardOutput::kSecondsPerDay;
// Callbacks longer than this are done in parts, so no pull outgrows the block buffer.
constexpr std::uint32_t kMaxPart = 8192;
// The lock band, and the most the ratio leaves the card's: 50 ppm keep the
// pilot within a hertz of 19 kHz against GPS time.
constexpr double kBand = 1.0 / 20000.0;
constexpr double kCardLimit = 1.0 / 950.0;
// An error of more stream samples than half a pilot period (at 192 kHz) is
// closed by a move of the read position, which lands within half a period of
// the target where the pilot runs on in phase; the band closes the rest within
// ten seconds.
constexpr double kMoveBeyond = 96.0;
// Samples a move keeps between the read position and the writer: more than
// one pull of the aligned step.
constexpr std::uint32_t kMoveMargin = 2 * GpsSyncedSoundcardOutput::kBlockBuffer;
// Frames by which the loopback delay must change to be a step of the target.
constexpr double kLoopbackStep = 1.0;
constexpr std::int32_t kMaxSecondsToLock = 86'400;

// a - b for seconds of day, in -43,200..43,199: the day wraps at midnight.
std::int32_t secondsBetween(std::uint32_t a, std::uint32_t b) {
    std::int64_t d = (static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b)) % kSecondsPerDay;
    if (d < -static_cast<std::int64_t>(kSecondsPerDay / 2)) d += kSecondsPerDay;
    if (d >= static_cast<std::int64_t>(kSecondsPerDay / 2)) d -= kSecondsPerDay;
    return static_cast<std::int32_t>(d);
}

}  // namespace

GpsSyncedSoundcardOutput::GpsSyncedSoundcardOutput(AudioCallbackProvider* stream,
                                                   std::shared_ptr<CompositeSource> player, GpsMarkRing* gpsMarks,
                                                   QuendrixInstanceConfig* config)
    : GpsSyncedSoundcardOutput(stream, std::move(player), gpsMarks, config, Options{}) {}

GpsSyncedSoundcardOutput::GpsSyncedSoundcardOutput(AudioCallbackProvider* stream,
                                                   std::shared_ptr<CompositeSource> player, GpsMarkRing* gpsMarks,
                                                   QuendrixInstanceConfig* config, Options options,
                                                   const platform::SteadyClock& clock)
    : MPXSoundcardOutput(stream, config),
      player_(std::move(player)),
      gpsMarks_(gpsMarks),
      options_(options),
      clock_(clock),
      nmeaReader_(config, clock),
      speedEstimator_(std::make_unique<SoundcardSpeedEstimator>()),
      adaptiveResampler_(
          platform::alignedNew<AdaptiveResampler>(config->settings.delaySeconds.load(), stream->sampleRate())),
      fftWorkBuffer_(platform::alignedArray<unsigned char>(platform::RealFft::workSize())),
      blockBuffer_(platform::alignedArray<float>(kBlockBuffer)),
      loopback_(platform::alignedNew<GpsLoopbackDelay>(fftWorkBuffer_.get())) {
    const std::uint32_t rate = stream->sampleRate();
    for (int k = 0; k < 32; ++k) {
        pulseWindow_[k] =
            static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / 31.0)));
    }
    levelDecay_ = 1.0f - 1.0f / static_cast<float>(rate);
    pulseRate_ = RateAverage{false, 0.99, 0.01, 1.0, static_cast<double>(rate), 5};
    player_->outputRing().setSupervisionEnabled(false);
    player_->outputRing().setTimeTargeted(true);
    adaptiveResampler_->setCorrectionLimit(AdaptiveResampler::kOnAirCorrectionLimit);
}

GpsSyncedSoundcardOutput::~GpsSyncedSoundcardOutput() { stop(); }

void GpsSyncedSoundcardOutput::startRun() {
    expectedSecond_ = 0;
    syncedNmeaSecond_ = 0;
    countFromNmea_ = false;
    nmeaDisagreements_ = 0;
    pulseReadIndex_ = 0;
    pulseWriteIndex_ = 0;
    samplesSincePulse_ = 0;
    pulseSampleIndex_ = 0;
    outputPosition_ = 0;
    noLockReported_ = false;
    lockFlagsPosted_ = false;
    lastPulseWasMadeUp_ = false;
    pulseSeen_ = false;
    pulseRate_.seconds = 0.0;
    pulseRate_.samples = 0.0;
    pulseRate_.warmup = 5;
    gpsRatio_ = 1.0;
    loopback_->reset();
    lastMove_ = 0;
    aimed_ = false;
    alignedLoopbackDelay_ = 0.0;
    alignedDelay_ = 0.0f;
    holdLock_ = false;
    wasLocked_ = false;
    waitingForLoopback_ = false;
    framesSinceMark_ = 0;
    framesAligned_ = 0;
    const bool levelOk = gpsStatus_.pulseLevel;
    gpsStatus_ = GpsStatus{};
    gpsStatus_.pulseLevel = levelOk;
}

void GpsSyncedSoundcardOutput::start() {
    // What startRun resets belongs to the callback. While the stream is not
    // running it is reset here, before the stream starts. The controller starts
    // the stream before its output, though: then the next callback resets it
    // itself before it uses any of it, and this thread writes none of it.
    if (stream_->started()) {
        restartRequested_.store(true, std::memory_order_release);
    } else {
        restartRequested_.store(false, std::memory_order_relaxed);
        startRun();
    }
    if (options_.runNmeaReader) nmeaReader_.start();
    started_ = true;
    MPXSoundcardOutput::start();
}

void GpsSyncedSoundcardOutput::stop() {
    nmeaReader_.stop();
    if (!started_) return;
    started_ = false;
    MPXSoundcardOutput::stop();
}

double GpsSyncedSoundcardOutput::steadySeconds() const {
    return static_cast<double>(clock_.nanoseconds()) / 1e9;
}

std::int64_t GpsSyncedSoundcardOutput::audioCallback(const float* input, float* output, std::uint32_t frames) {
    if (restartRequested_.load(std::memory_order_acquire) &&
        restartRequested_.exchange(false, std::memory_order_acq_rel)) {
        startRun();
    }
    trackCardSpeed(*speedEstimator_, frames);

    const std::uint32_t channels = stream_->channelCount();
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(frames - done, kMaxPart);
        float* block = output + static_cast<std::size_t>(done) * channels;
        std::memset(block, 0, static_cast<std::size_t>(n) * channels * sizeof(float));
        referenceThisBlock_ = false;
        if (input != nullptr) detectPulses(input + static_cast<std::size_t>(done) * channels, n);
        generateOutput(block, n);
        postProcess(block, n);
        outputPosition_ += n;
        done += n;
    }
    reportLock();
    gpsStatus_.nmeaSecond = nmeaReader_.latestNmeaSecond();
    config_->gpsStatus.publish(gpsStatus_);
    return -1;
}

// --- pulse search ---------------------------------------------------------

void GpsSyncedSoundcardOutput::breakPulseChain() {
    gpsStatus_.pulsesPresent = false;
    gpsStatus_.pulsesMatchNmea = false;
    for (Interval& entry : intervalRing_) entry = Interval{0.0, true};
}

void GpsSyncedSoundcardOutput::detectPulses(const float* input, std::uint32_t frames) {
    const RuntimeSettings& settings = config_->settings;
    const auto channels = static_cast<std::int32_t>(stream_->channelCount());
    const std::uint32_t rate = stream_->sampleRate();
    const bool wasLost = gpsStatus_.loopbackReferenceLost;
    const float lostFor = gpsStatus_.secondsSinceBurst;
    referenceThisBlock_ = loopback_->measure(
        input, frames, channels, settings.loopbackInputChannel.load(std::memory_order_relaxed), rate, gpsStatus_);
    if (gpsStatus_.loopbackReferenceLost && !wasLost) {
        if (loopback_->loopbackDelaySamples() != 0.0) {
            config_->logger.log(QuendrixLogger::kWarning,
                                "Lost the loop-back reference: none came back for {:.0f} s; the output keeps the "
                                "loop-back delay measured last ({:.1f} frames)",
                                GpsLoopbackDelay::kLostAfter, loopback_->loopbackDelaySamples());
        } else {
            config_->logger.log(QuendrixLogger::kWarning,
                                "Lost the loop-back reference: none came back for {:.0f} s; no loop-back delay has "
                                "been measured, the output goes on without one",
                                GpsLoopbackDelay::kLostAfter);
        }
    } else if (wasLost && !gpsStatus_.loopbackReferenceLost && loopback_->referenceExpected()) {
        config_->logger.log(QuendrixLogger::kInfo, "The loop-back reference is back after {:.1f} s", lostFor);
    }
    if (frames == 0) return;
    const std::int32_t channel = settings.pulseInputChannel.load(std::memory_order_relaxed);
    if (channel < 0 || channel >= channels) return;

    const std::uint32_t halfSecond = rate / 2;
    std::uint32_t w = static_cast<std::uint32_t>(pulseSampleIndex_);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float x = input[static_cast<std::size_t>(channel) + static_cast<std::size_t>(i) * channels];
        pulseLevel_ *= levelDecay_;
        pulseSampleRing_[w] = x;
        w = (w + 1) & 31U;
        const float middle = pulseSampleRing_[(w + 16) & 31U];
        pulseLevel_ = std::max(pulseLevel_, std::fabs(middle));
        saturatingIncrement(samplesSincePulse_);
        const bool levelOk = pulseLevel_ >= 0.001f;
        if (levelOk && middle > 0.0f && std::fabs(middle) > 0.5f * pulseLevel_ &&
            (samplesSincePulse_ > halfSecond || lastPulseWasMadeUp_)) {
            findPulse(i, w);
        }
        gpsStatus_.pulseLevel = levelOk;
        if (!levelOk) {
            breakPulseChain();
            pulseRate_.warmup = 1;
        }
    }
    pulseSampleIndex_ = static_cast<int>(w);
}

void GpsSyncedSoundcardOutput::findPulse(std::uint32_t i, std::uint32_t w) {
    float* u = pulseWorkBuffer_;
    for (std::uint32_t k = 0; k < 32; ++k) u[k] = pulseSampleRing_[(w + k) & 31U] * pulseWindow_[k];
    std::fill(u + 32, u + 512, 0.0f);
    // The 17 bins of the 32 samples, zero-padded to 512 points: the windowed
    // pulse interpolated to sixteen points per frame.
    platform::RealFft::forward(5, u, fftWorkBuffer_.get());
    std::fill(u + 34, u + 514, 0.0f);
    platform::RealFft::inverse(9, u, fftWorkBuffer_.get());

    float peak = 0.0f;
    for (int m = 0; m < 512; ++m) peak = std::max(peak, std::fabs(u[m]));
    const float half = 0.5f * peak;
    float position = 0.0f;
    float previous = std::fabs(u[0]);
    for (int j = 1; j < 512; ++j) {
        const float current = std::fabs(u[j]);
        if (current > half && half > previous) {
            position = current - previous <= 0.0f
                           ? -1.0f
                           : static_cast<float>(j - 1) + (half - previous) / (current - previous);
            break;
        }
        previous = current;
    }
    if (position < 0.0f) {
        config_->logger.log(QuendrixLogger::kWarning, "Failed to find pulse peak");
        breakPulseChain();
        return;
    }
    const double t = static_cast<double>(position) * 0.0625;
    const std::uint64_t base = outputPosition_ + i - 32;
    if (t >= 1.0) {
        const auto n = static_cast<std::uint64_t>(t);
        onPulse(base + n, t - static_cast<double>(n), false);
    } else {
        onPulse(base, t, false);
    }
}

// --- pulse numbering ------------------------------------------------------

// The second NMEA names for the pulse at hand: a stamp of `nmea` older than
// 0.2 s (or none) belongs to the previous pulse.
std::uint32_t GpsSyncedSoundcardOutput::secondNamedByNmea(std::uint32_t nmea) {
    double stampTime = 0.0;
    for (int i = 0; i < NmeaStampHistory::kSlots; ++i) {
        const int slot = (timeStampSlot_ + i) % NmeaStampHistory::kSlots;
        std::uint32_t stampSecond = 0;
        double time = 0.0;
        if (nmeaReader_.timeStamps().read(slot, stampSecond, time) && stampSecond == nmea) {
            stampTime = time;
            timeStampSlot_ = slot;
            break;
        }
    }
    const double age = steadySeconds() - stampTime;
    return age >= 0.2 ? (nmea + 1) % kSecondsPerDay : nmea;
}

// The second of a pulse the count expects to be `expected`, with `nmea` the
// latest NMEA second.
std::uint32_t GpsSyncedSoundcardOutput::numberPulse(std::uint32_t expected, std::uint32_t nmea) {
    // The usual case: the NMEA time of the previous second is the latest. The
    // day wraps, so 0 follows 86,399.
    const bool fresh = nmea != syncedNmeaSecond_;
    bool agrees = fresh && expected == (nmea + 1) % kSecondsPerDay;
    if (fresh && !agrees) {
        const std::uint32_t named = secondNamedByNmea(nmea);
        // Regular pulses tied to NMEA count the seconds themselves: a sentence
        // that disagrees with them is the receiver's slip, not theirs, and is
        // ignored, unless the receiver keeps to its own count for long.
        const bool counting = gpsStatus_.pulsesReliable && gpsStatus_.pulsesMatchNmea && countFromNmea_;
        if (named == expected) {
            agrees = true;
        } else if (counting && nmeaDisagreements_ < kNmeaOverruled) {
            if (nmeaDisagreements_ == 0) {
                config_->logger.log(QuendrixLogger::kWarning, "NMEA second {} disagrees with the pulse count {}: ignored",
                                    named, expected);
            }
            ++nmeaDisagreements_;
        } else {
            // A start counts from 0 until the first NMEA time: taking it up is expected.
            const std::int32_t level = countFromNmea_ ? QuendrixLogger::kWarning : QuendrixLogger::kInfo;
            if (nmeaDisagreements_ > 0) {
                config_->logger.log(level, "The pulse count takes up NMEA second {} instead of {}, which NMEA has "
                                           "disagreed with for {} s", named, expected, nmeaDisagreements_);
            } else {
                config_->logger.log(level, "The pulse count takes up NMEA second {} instead of {}", named, expected);
            }
            nmeaDisagreements_ = 0;
            countFromNmea_ = true;
            return named;
        }
        countFromNmea_ = true;
    }
    if (agrees && nmeaDisagreements_ > 0) {
        config_->logger.log(QuendrixLogger::kInfo, "NMEA agrees with the pulse count again after {} s",
                            nmeaDisagreements_);
        nmeaDisagreements_ = 0;
    }
    return expected;
}

void GpsSyncedSoundcardOutput::onPulse(std::uint64_t frame, double fraction, bool madeUp) {
    const std::uint32_t rate = stream_->sampleRate();
    if (lastPulseWasMadeUp_ && !madeUp && samplesSincePulse_ <= rate / 2) {
        config_->logger.log(QuendrixLogger::kDebug, "Replacing previous pulse position (sample since fake pulse {})",
                            samplesSincePulse_);
        lastPulseWasMadeUp_ = false;
        samplesSincePulse_ = 0;
        PulseRecord& last = pulseRing_[(pulseWriteIndex_ + kPulseSlots - 1) % kPulseSlots];
        last.frame = frame;
        last.fraction = fraction;
        return;
    }

    const std::uint32_t expected = expectedSecond_;
    const std::uint32_t nmea = nmeaReader_.latestNmeaSecond();
    samplesSincePulse_ = 0;
    gpsStatus_.nmeaOk = nmea != gpsStatus_.nmeaSecondAtPulse;
    gpsStatus_.nmeaSecondAtPulse = nmea;

    const std::uint32_t second = numberPulse(expected, nmea);
    syncedNmeaSecond_ = nmea;
    expectedSecond_ = (second + 1) % kSecondsPerDay;

    pulseRing_[pulseWriteIndex_] = PulseRecord{frame, fraction, second, true, madeUp};
    pulseWriteIndex_ = (pulseWriteIndex_ + 1) % kPulseSlots;

    const double interval = static_cast<double>(frame) + fraction - static_cast<double>(previousPulsePosition_) -
                            previousPulseFraction_;
    intervalRing_[intervalRingIndex_] = Interval{interval, madeUp};
    intervalRingIndex_ = (intervalRingIndex_ + 1) % kIntervalSlots;

    const double nominal = static_cast<double>(rate);
    const double tolerance = nominal * 0.0010526315789473684;
    const double lo = nominal - tolerance;
    const double hi = nominal + tolerance;
    const bool regular = std::all_of(std::begin(intervalRing_), std::end(intervalRing_),
                                     [&](const Interval& e) { return lo <= e.interval && e.interval <= hi; });
    if (!madeUp) {
        gpsStatus_.pulsesPresent = true;
        gpsStatus_.pulsesMatchNmea = gpsStatus_.pulsesMatchNmea || gpsStatus_.nmeaOk;
        gpsStatus_.pulsesReliable = regular;
    } else {
        breakPulseChain();
        gpsStatus_.pulsesReliable = false;
    }
    gpsStatus_.pulseInterval = static_cast<float>(interval);
    if (gpsStatus_.pulsesReliable) pulseRate_.add(interval);

    lastPulseWasMadeUp_ = madeUp;
    pulseSeen_ = true;
    previousPulsePosition_ = frame;
    previousPulseFraction_ = fraction;
}

// --- output generation ----------------------------------------------------

void GpsSyncedSoundcardOutput::generateOutput(float* output, std::uint32_t frames) {
    // A pulse that has not come is made up one GPS second after the last one
    // once the input has passed the frame where it was due (and the search's
    // window beyond it), whether or not earlier ones still wait for their
    // targets: with a Delay beyond a second they do, and a pulse made up only
    // after they are taken would come a Delay late and be numbered with the
    // NMEA time of then.
    const double rate = pulseRate_.value();
    if (rate > 0.0 && pulseSeen_) {
        double t = rate + previousPulseFraction_;
        std::uint64_t frame = previousPulsePosition_;
        if (t >= 1.0) {
            const auto n = static_cast<std::uint64_t>(t);
            frame += n;
            t -= static_cast<double>(n);
        }
        if (frame + kPulseSearchLatency < outputPosition_ + frames) {
            gpsStatus_.pulsesPresent = false;
            gpsStatus_.pulsesMatchNmea = false;
            onPulse(frame, t, true);
            config_->logger.log(QuendrixLogger::kDebug, "Made up a pulse");
        }
    }
    // The oldest record waiting, wherever it lies in the ring.
    for (int k = 0; k < kPulseSlots && !pulseRing_[pulseReadIndex_].valid; ++k) {
        pulseReadIndex_ = (pulseReadIndex_ + 1) % kPulseSlots;
    }
    PulseRecord pulse = pulseRing_[pulseReadIndex_];
    // Between a target reached and the next pulse (a delay under a second, or
    // one shortened by the loopback delay, reaches its target before the next
    // pulse comes) the alignment carries on with the pulse taken last.
    bool betweenPulses = false;
    if (!pulse.valid) {
        // Nothing waits: the next record lands where the reading goes on.
        pulseReadIndex_ = pulseWriteIndex_;
        if (rate > 0.0 && takenPulse_.valid) {
            pulse = takenPulse_;
            betweenPulses = true;
        } else {
            gpsStatus_.pulsesPresent = false;
            gpsStatus_.pulsesMatchNmea = false;
            gpsStatus_.lockState = kNoSync;
        }
    }

    const double framesPerSecond = pulseRate_.value();
    // The Delay the ring plays at: a new one moves the target when the ring
    // has re-centred for it, not before.
    const double delay = static_cast<double>(player_->outputRing().delayInEffect()) +
                         static_cast<double>(appliedGpsDelay_);
    const double distance = delay * framesPerSecond - loopback_->loopbackDelaySamples();
    double whole = 0.0;
    const double part = std::modf(distance, &whole);
    const std::uint64_t target = pulse.frame + static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
    const double targetFrames =
        (pulse.fraction + part) + static_cast<double>(target) - static_cast<double>(outputPosition_);
    lastTargetFrames_ = targetFrames;

    if (!gpsAlignedStep(output, frames, pulse.gpsSecond, targetFrames)) speedSyncedStep(output, frames);

    const std::uint32_t channels = stream_->channelCount();
    if (channels > 1) {
        for (std::uint32_t i = frames; i-- > 0;) {
            const float sample = output[i];
            for (std::uint32_t c = 0; c < channels; ++c) output[static_cast<std::size_t>(i) * channels + c] = sample;
        }
    }
    // The settings switch both sides together, but a switch that fell between
    // the measurement and this point would set the input and the reference a
    // block apart: the reference follows what the measurement of this block did.
    if (channels >= 2 && referenceThisBlock_) loopback_->playReference(output, frames, static_cast<std::int32_t>(channels));

    if (betweenPulses || !pulse.valid) return;
    bool take = target < outputPosition_;
    if (!take) {
        const double ahead = static_cast<double>(target - outputPosition_) + pulse.fraction;
        if (static_cast<double>(frames) > ahead) {
            takenPulse_ = pulseRing_[pulseReadIndex_];
            take = true;
        }
    }
    if (take) {
        pulseRing_[pulseReadIndex_] = PulseRecord{};
        pulseReadIndex_ = (pulseReadIndex_ + 1) % kPulseSlots;
    }
}

std::uint32_t GpsSyncedSoundcardOutput::fillBlock(float* block, std::uint32_t count) {
    bool ok = true;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min(kMaxBlock, count - done);
        const Timestamp result = player_->fillOutput(block + done, n);
        // The upper half read as a signed number: negative only for "no timestamp".
        ok = ok && static_cast<std::int32_t>(result >> 32) >= 0;
        done += n;
    }
    return ok ? 1U : 0U;
}

bool GpsSyncedSoundcardOutput::gpsAlignedStep(float* output, std::uint32_t frames, std::uint32_t pulseSecond,
                                              double targetFrames) {
    const std::uint32_t rate = stream_->sampleRate();
    const double cardRate = pulseRate_.value();
    // Both run for as long as the alignment holds (hours and days): at their
    // top they stay there, so the checks below never see them start over.
    const std::uint32_t aligned = saturatingAdd(framesAligned_, frames);
    std::uint32_t sinceMark = saturatingAdd(framesSinceMark_, frames);
    waitingForLoopback_ = false;
    gpsStatus_.streamSecond = gpsMarks_ != nullptr ? gpsMarks_->latestSecond() : 0;
    if (gpsMarks_ == nullptr) {
        gpsStatus_.streamHasGps = false;
        framesAligned_ = 0;
        gpsStatus_.lockState = kNoSync;
        return false;
    }

    // Pass the marks of seconds before the pulse's: the current mark is the
    // first not before it, or the newest when no later one has arrived.
    int index = gpsMarks_->readIndex();
    GpsMark mark = gpsMarks_->read(index);
    bool consumed = false;
    if (secondsBetween(mark.second, pulseSecond) < 0) {
        for (;;) {
            const int next = (index + 1) % GpsMarkRing::kSlots;
            const GpsMark nextMark = gpsMarks_->read(next);
            if (!nextMark.valid) {
                framesSinceMark_ = sinceMark;
                break;
            }
            sinceMark = 0;
            gpsStatus_.streamHasGps = true;
            gpsMarks_->consume(index, mark);
            index = next;
            gpsMarks_->setReadIndex(next);
            mark = nextMark;
            consumed = true;
            if (secondsBetween(mark.second, pulseSecond) >= 0) {
                framesSinceMark_ = 0;
                break;
            }
        }
    } else {
        framesSinceMark_ = sinceMark;
    }

    if (!mark.valid || sinceMark >= 2 * rate) {
        gpsStatus_.streamHasGps = false;
        framesAligned_ = 0;
        wasLocked_ = false;
        gpsStatus_.lockState = kNoSync;
        return false;
    }
    framesAligned_ = aligned;
    if (cardRate == 0.0 || !gpsStatus_.pulsesReliable || !gpsStatus_.pulsesMatchNmea) {
        gpsStatus_.lockState = kNoSync;
        // Holdover: after a lock the card's ratio against GPS time, as it
        // was measured then, keeps the output where the lock left it until
        // the pulses are back; nothing steers meanwhile. The ratio that
        // brings the last mark onto its target still gets there first.
        if (!wasLocked_) return false;
        if (!aimed_) gpsRatio_ = cardRatio_;
        playAligned(output, frames);
        return true;
    }
    // While the loopback delay is measured, the target is known only once
    // the measurement has locked, or once the reference is lost (the output
    // then goes on with the delay measured last, if any).
    const bool measuringLoopback = stream_->channelCount() >= 2 &&
                                   config_->settings.loopbackInputChannel.load(std::memory_order_relaxed) >= 0;
    waitingForLoopback_ =
        measuringLoopback && loopback_->loopbackDelaySamples() == 0.0 && !gpsStatus_.loopbackReferenceLost;
    if (waitingForLoopback_) {
        gpsStatus_.lockState = kNoSync;
        // The measurement switched on again after a lock: until it has its
        // delay the output holds its place as in a holdover, and then moves
        // once by the delay measured.
        if (!wasLocked_) return false;
        if (!aimed_) gpsRatio_ = cardRatio_;
        playAligned(output, frames);
        return true;
    }
    if (consumed) {
        if (player_->outputRing().nextTimestamp() == MpxOutputRing::kNoTimestamp) {
            gpsRatio_ = std::clamp(cardRate / static_cast<double>(rate), 1.0 - kCardLimit, 1.0 + kCardLimit);
        } else {
            alignToMark(mark, targetFrames);
        }
    }
    if (framesAligned_ < 2 * rate) {
        gpsStatus_.lockState = kNoSync;
        return false;
    }
    if (gpsStatus_.lockState == kLocked) wasLocked_ = true;
    playAligned(output, frames);
    return true;
}

void GpsSyncedSoundcardOutput::playAligned(float* output, std::uint32_t frames) {
    const std::uint32_t rate = stream_->sampleRate();

    // A ratio that brings a mark onto its target holds until the target;
    // after it the card's own ratio keeps the output on GPS time until the
    // next mark (a delay under a second reaches its target before the next
    // pulse).
    if (aimed_ && static_cast<double>(outputPosition_) + 0.5 * static_cast<double>(frames) >= aimPosition_) {
        aimed_ = false;
        gpsRatio_ = cardRatio_;
        gpsStatus_.resampleDeviation = static_cast<float>(gpsRatio_ - 1.0);
    }
    Resample<2>& resample = adaptiveResampler_->resample();
    const double outputRate = static_cast<double>(rate) * gpsRatio_;
    resample.setRates(static_cast<float>(rate), static_cast<float>(outputRate));
    const auto halfWidth = static_cast<double>(resample.halfWidth());
    double d = static_cast<double>(resample.writeIndex()) - resample.readPosition() - halfWidth;
    if (d < -16'384.0) d += 32'768.0;
    if (d > 16'384.0) d -= 32'768.0;
    const double step = static_cast<double>(resample.step());
    const double wanted = (static_cast<double>(frames) - d / step) * step + 1.5;
    const auto need = static_cast<std::uint32_t>(
        std::clamp(std::isfinite(wanted) ? std::trunc(wanted) : 1.0, 1.0, static_cast<double>(kBlockBuffer)));
    float* block = blockBuffer_.get();
    (void)fillBlock(block, need);
    resample.pushMono(block, static_cast<std::int32_t>(need));
    const std::int32_t made = resample.pullMono(output, static_cast<std::int32_t>(frames));
    // Should the ring run short by a rounding, the block ends on its last sample.
    const float last = made > 0 ? output[made - 1] : 0.0f;
    for (std::uint32_t i = static_cast<std::uint32_t>(std::max(made, 0)); i < frames; ++i) output[i] = last;
}

void GpsSyncedSoundcardOutput::alignToMark(const GpsMark& mark, double targetFrames) {
    const std::uint32_t rate = stream_->sampleRate();
    const double cardRate = pulseRate_.value();
    gpsStatus_.streamSecondMatched = mark.second;

    const Resample<2>& resample = adaptiveResampler_->resample();
    const double x = static_cast<double>(resample.writeIndex()) + 32'768.0 - resample.readPosition();
    const double surplus = x - 32'768.0 * std::trunc(x / 32'768.0);
    MpxOutputRing& ring = player_->outputRing();
    const std::int64_t next = ring.nextTimestamp();
    // Both positions carry the wire's 32 bits: their distance is taken on that
    // circle. The interpolator's centre tap sits on the read position, so the
    // stream sample playing now lies the whole surplus before the next sample
    // the player will deliver.
    double distance = static_cast<double>(timestamp::difference(mark.timestamp, static_cast<Timestamp>(next))) +
                      mark.offset + surplus;
    // Output frames per stream sample that the card's own clock asks for: its
    // frames per GPS second over the stream's samples per GPS second.
    const double card = std::clamp(cardRate / static_cast<double>(rate), 1.0 - kCardLimit, 1.0 + kCardLimit);
    gpsRatioMin_ = card - kBand;
    gpsRatioMax_ = card + kBand;

    // A changed GPS delay or loopback delay steps the target: a lock holds
    // through the move that follows.
    if (gpsStatus_.lockState != kLocked) holdLock_ = false;
    bool stepped = false;
    const float gpsDelay = config_->settings.gpsDelaySeconds.load(std::memory_order_relaxed);
    if (appliedGpsDelay_ != gpsDelay) {
        const double change = static_cast<double>(gpsDelay) - static_cast<double>(appliedGpsDelay_);
        if (std::isfinite(change)) targetFrames += change * cardRate;
        appliedGpsDelay_ = gpsDelay;
        stepped = true;
    }
    const double loopbackDelay = loopback_->loopbackDelaySamples();
    if (std::fabs(loopbackDelay - alignedLoopbackDelay_) > kLoopbackStep) {
        stepped = true;
        // A new measurement moves the place of the output against the pulses.
        if (alignedLoopbackDelay_ != 0.0 || wasLocked_) {
            config_->logger.log(QuendrixLogger::kInfo, "The loop-back delay moved the GPS target by {:.1f} frames",
                                alignedLoopbackDelay_ - loopbackDelay);
        }
    }
    alignedLoopbackDelay_ = loopbackDelay;
    // The ring moves by a Delay change itself, and the target with it.
    const float delay = ring.delayInEffect();
    if (alignedDelay_ != 0.0f && delay != alignedDelay_) stepped = true;
    alignedDelay_ = delay;
    if (stepped && gpsStatus_.lockState == kLocked) holdLock_ = true;

    double needed = targetFrames / distance;
    lastMove_ = 0;
    if (!(std::fabs(needed - card) < kBand)) {
        // Stream samples too many before the mark (too few when negative).
        const double excess = distance - targetFrames / card;
        if (std::isfinite(excess) && std::fabs(excess) > kMoveBeyond) {
            const double bound = static_cast<double>(MpxOutputRing::kCapacity);
            lastMove_ = ring.moveReadBy(std::llround(std::clamp(excess, -bound, bound)), kMoveMargin);
            distance -= static_cast<double>(lastMove_);
            needed = targetFrames / distance;
            if (lastMove_ != 0) {
                config_->logger.log(QuendrixLogger::kInfo, "Moved the read position by {} samples towards GPS time",
                                    lastMove_);
            }
        }
    }

    double chosen = card;
    cardRatio_ = card;
    aimed_ = false;
    if (std::fabs(needed - card) < kBand) {
        gpsStatus_.lockState = kLocked;
        gpsStatus_.secondsToLock = 0;
        holdLock_ = false;
        chosen = needed;
        aimed_ = true;
        aimPosition_ = static_cast<double>(outputPosition_) + targetFrames;
    } else {
        if (!std::isnan(needed)) chosen = std::clamp(needed, gpsRatioMin_, gpsRatioMax_);
        gpsStatus_.lockState = holdLock_ ? kLocked : lastMove_ != 0 ? kCoarseAdjust : kFineNearlyThere;
        // The rest closes at the band's edge; at the card's own ratio it
        // never does, and a day stands for "not in sight".
        const double rest = std::fabs(distance - targetFrames / card);
        const double seconds = rest / (cardRate * std::fabs(chosen - card));
        gpsStatus_.secondsToLock = std::isfinite(seconds) && seconds < kMaxSecondsToLock
                                       ? static_cast<std::int32_t>(std::lround(seconds))
                                       : kMaxSecondsToLock;
    }
    gpsRatio_ = chosen;
    gpsStatus_.resampleDeviation = static_cast<float>(gpsRatio_ - 1.0);
    gpsStatus_.bufferFilling =
        static_cast<float>(player_->outputRingFill()) / static_cast<float>(timestamp::kCompositeRate);
}

void GpsSyncedSoundcardOutput::speedSyncedStep(float* output, std::uint32_t frames) {
    float* block = blockBuffer_.get();
    MpxOutputRing& ring = player_->outputRing();
    Resample<2>& resample = adaptiveResampler_->resample();
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(frames - done, kMaxBlock);
        const double streamSpeed = player_->streamSpeed();
        const double cardSpeed = speedEstimator_->cachedSpeed();
        const AdaptiveResampler::Step step = adaptiveResampler_->process(
            player_->outputRingFill(), ring.length(), static_cast<std::int32_t>(n), streamSpeed, cardSpeed,
            lastFillOk_, config_->settings.delaySeconds.load(std::memory_order_relaxed), ring.fillOnHold(n));
        reportResamplerStep(step, streamSpeed, cardSpeed, config_, &stream_->callbackMessages());
        const auto take = static_cast<std::uint32_t>(std::clamp<std::int32_t>(step.take, 0, kBlockBuffer));
        if (take > 0) lastFillOk_ = fillBlock(block, take) != 0;
        resample.pushMono(block, static_cast<std::int32_t>(take));
        const std::int32_t made = resample.pullMono(block, static_cast<std::int32_t>(n));
        const float last = made > 0 ? block[made - 1] : 0.0f;
        for (std::uint32_t i = static_cast<std::uint32_t>(std::max(made, 0)); i < n; ++i) block[i] = last;
        std::memcpy(output + done, block, n * sizeof(float));
        done += n;
    }
}

// --- lock report ----------------------------------------------------------

void GpsSyncedSoundcardOutput::reportLock() {
    CallbackMessageQueue& messages = stream_->callbackMessages();
    char line[CallbackMessageQueue::kTextCapacity];
    if (gpsStatus_.lockState == kLocked) {
        lockFlagsPosted_ = false;
        if (noLockReported_) {
            formatStatusLine(config_->statusMessages.clock(), line, sizeof line, "Acquired GPS lock");
            messages.postText(kStatusNotice, kKeyGpsLock, true, line);
            config_->logger.log(QuendrixLogger::kInfo, "Acquired GPS lock");
            noLockReported_ = false;
        }
        return;
    }
    const GpsStatus& s = gpsStatus_;
    const bool reliable = s.pulsesPresent && s.pulsesReliable;
    const auto flags =
        static_cast<std::uint8_t>(s.nmeaOk | s.pulsesPresent << 1 | reliable << 2 | s.pulsesMatchNmea << 3 |
                                  s.pulseLevel << 4 | s.streamHasGps << 5 | waitingForLoopback_ << 6);
    // What the lock waits for when every reason holds.
    const char* waiting = waitingForLoopback_ ? ", measuring the loop-back delay" : "";
    // The keyed line follows the flags; it is rewritten only when they change.
    if (!lockFlagsPosted_ || flags != postedLockFlags_) {
        formatStatusLine(config_->statusMessages.clock(), line, sizeof line,
                         "No GPS lock. NMEA: {}, pulses: {}, pulses are reliable: {}, pulses match nmea data: {}, "
                         "pulse level: {}, stream has gps: {}{}",
                         s.nmeaOk, s.pulsesPresent, reliable, s.pulsesMatchNmea, s.pulseLevel, s.streamHasGps,
                         waiting);
        messages.postText(kStatusWarning, kKeyGpsLock, true, line);
        lockFlagsPosted_ = true;
        postedLockFlags_ = flags;
    }
    if (!noLockReported_) {
        config_->logger.log(QuendrixLogger::kWarning,
                            "No GPS lock. NMEA: {}, pulses: {}, pulses are reliable: {}, pulses match nmea data: {}, "
                            "pulse level: {}, stream has gps: {}{}",
                            s.nmeaOk, s.pulsesPresent, reliable, s.pulsesMatchNmea, s.pulseLevel, s.streamHasGps,
                            waiting);
        noLockReported_ = true;
    }
}
