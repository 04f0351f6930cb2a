#pragma once
// The composite output of a single-frequency-network transmitter: every
// transmitter of the network must radiate the same composite sample at the
// same instant. The encoder marks GPS seconds in the stream; locally the GPS
// receiver's once-per-second pulse comes in on input channel 0 of a duplex
// card and its NMEA sentences on a serial port.
//
// Each callback, in this order: the card-speed measurement; the loopback
// delay measurement (input channel 1) and the pulse search (input channel 0),
// which times each pulse's rising edge to a fraction of a frame and numbers
// it with its GPS second; then the block is resampled so that the stream
// sample marked with a GPS second leaves the card on that second's instant
// (plus the configured delay, less the measured loopback delay). When that is
// not possible (no pulses, no NMEA, no marks in the stream, or the loopback
// delay, while it is measured, not yet locked) it follows the stream's speed
// instead, like the normal output. Then post-processing, the lock report and
// the status block for the web read-outs.
//
// On air the pilot must stay within a hertz of 19 kHz: the alignment's ratio
// stays within 1/20000 of the card's measured speed against GPS time, and an
// error larger than that band closes soon is closed by one move of the read
// position that keeps the pilot in phase, as after a gap. Both steps play
// through one interpolator, so a change between them is seamless. A lock,
// once acquired, holds through the move that a change of the loopback delay
// or of the GPS delay setting calls for.
//
// Threads: built, stopped and destroyed on the thread of the sound-card
// switch or the decoder controller while the stream is not running; started
// there too, before or after the stream (the state the callback uses is then
// reset by the callback itself); the callback runs on PortAudio's callback
// thread without a lock or an allocation; the NMEA reader has a thread of its
// own.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/aligned.h"
#include "platform/clock.h"
#include "runtime/gps_status.h"
#include "dsp/adaptive_resampler.h"
#include "soundcard/gps_loopback_delay.h"
#include "soundcard/gps_nmea_time_reader.h"
#include "soundcard/mpx_soundcard_output.h"
#include "dsp/resample.h"
#include "soundcard/soundcard_speed_estimator.h"

class GpsMarkRing;
class CompositeSource;
struct GpsMark;

// A pulse on the input timeline, numbered with its GPS second.
struct PulseRecord {
    std::uint64_t frame = 0;  // input frames since the output's start
    double fraction = 0.0;    // 0 <= fraction < 1
    std::uint32_t gpsSecond = 0;
    bool valid = false;
    bool madeUp = false;
};

// A running mean of frames per GPS second; the first `warmup` values are ignored.
struct RateAverage {
    bool inverted = false;
    double coefficient = 0.99;
    double complement = 0.01;
    double seconds = 1.0;
    double samples = 0.0;
    std::int32_t warmup = 5;

    void add(double v) {
        if (warmup > 0) {
            --warmup;
            return;
        }
        if (inverted) {
            if (v == 0.0) return;
            v = 1.0 / v;
        }
        seconds = seconds * coefficient + complement;
        samples = v * complement + coefficient * samples;
    }
    double value() const {
        if (!(seconds > 0.0)) return 0.0;
        if (inverted) return samples == 0.0 ? 0.0 : seconds / samples;
        return samples / seconds;
    }
};

enum GpsLockState : std::int32_t {
    kNoSync = 0,
    kLocked = 1,
    kCoarseAdjust = 2,      // the read position moved towards the target; the band closes the rest
    kFineNearlyThere = 4,   // the ratio at the band's edge closes the rest
};

class alignas(64) GpsSyncedSoundcardOutput final : public MPXSoundcardOutput {
public:
    static constexpr std::uint32_t kMaxBlock = 4096;
    static constexpr std::uint32_t kBlockBuffer = 16'384;
    static constexpr std::uint32_t kSecondsPerDay = 86'400;
    static constexpr int kPulseSlots = 16;
    static constexpr int kIntervalSlots = 8;
    // Input frames after a pulse's edge by which the search has reported it.
    static constexpr std::uint64_t kPulseSearchLatency = 64;
    // NMEA seconds in a row that the pulse count ignores before it takes up
    // the receiver's count: a receiver that corrected its time keeps to it.
    static constexpr std::uint32_t kNmeaOverruled = 30;

    struct Options {
        // Off: start() leaves the NMEA reader's thread alone (a test feeds its
        // parser by hand).
        bool runNmeaReader = true;
    };

    // Binds itself as `stream`'s callback and switches the fill supervision of
    // the player's output ring off (the alignment moves the read point itself).
    // `clock` times the age of NMEA stamps, here and in the NMEA reader.
    GpsSyncedSoundcardOutput(AudioCallbackProvider* stream, std::shared_ptr<CompositeSource> player,
                             GpsMarkRing* gpsMarks, QuendrixInstanceConfig* config);
    GpsSyncedSoundcardOutput(AudioCallbackProvider* stream, std::shared_ptr<CompositeSource> player,
                             GpsMarkRing* gpsMarks, QuendrixInstanceConfig* config, Options options,
                             const platform::SteadyClock& clock = platform::systemSteadyClock());
    ~GpsSyncedSoundcardOutput() override;

    void start() override;
    void stop() override;
    std::int64_t audioCallback(const float* input, float* output, std::uint32_t frames) override;

    // The steps of a callback, public for tests that drive them one by one.
    void detectPulses(const float* input, std::uint32_t frames);
    void onPulse(std::uint64_t frame, double fraction, bool madeUp);
    void generateOutput(float* output, std::uint32_t frames);
    bool gpsAlignedStep(float* output, std::uint32_t frames, std::uint32_t pulseSecond, double targetFrames);
    void speedSyncedStep(float* output, std::uint32_t frames);

    // Read-outs and hand settings for tests and diagnostics.
    const GpsStatus& gpsStatus() const { return gpsStatus_; }
    GpsStatus& gpsStatusForTest() { return gpsStatus_; }
    NmeaBurstParser& nmeaParserForTest() { return const_cast<NmeaBurstParser&>(nmeaReader_.parser()); }
    const GpsLoopbackDelay& loopback() const { return *loopback_; }
    const PulseRecord& pulseRecord(int slot) const { return pulseRing_[slot]; }
    PulseRecord& pulseRecordForTest(int slot) { return pulseRing_[slot]; }
    int pulseReadIndex() const { return pulseReadIndex_; }
    int pulseWriteIndex() const { return pulseWriteIndex_; }
    PulseRecord& takenPulseForTest() { return takenPulse_; }
    RateAverage& pulseRateForTest() { return pulseRate_; }
    std::uint64_t outputPosition() const { return outputPosition_; }
    void setOutputPositionForTest(std::uint64_t position) { outputPosition_ = position; }
    double gpsRatio() const { return gpsRatio_; }
    double gpsRatioMin() const { return gpsRatioMin_; }
    double gpsRatioMax() const { return gpsRatioMax_; }
    // Stream samples the read position moved at the last alignment.
    std::int64_t lastMove() const { return lastMove_; }
    float appliedGpsDelay() const { return appliedGpsDelay_; }
    std::uint32_t framesAligned() const { return framesAligned_; }
    std::uint32_t framesSinceMark() const { return framesSinceMark_; }
    // Counters that take hours to fill, set near their top by tests.
    void setFramesAlignedForTest(std::uint32_t frames) { framesAligned_ = frames; }
    void setFramesSinceMarkForTest(std::uint32_t frames) { framesSinceMark_ = frames; }
    void setSamplesSincePulseForTest(std::uint32_t samples) { samplesSincePulse_ = samples; }
    float pulseLevel() const { return pulseLevel_; }
    double lastTargetFrames() const { return lastTargetFrames_; }
    // The interpolator both steps play through.
    const Resample<2>& resampler() const { return adaptiveResampler_->resample(); }

private:
    void startRun();
    void findPulse(std::uint32_t i, std::uint32_t w);
    void breakPulseChain();
    std::uint32_t secondNamedByNmea(std::uint32_t nmea);
    std::uint32_t numberPulse(std::uint32_t expected, std::uint32_t nmea);
    void alignToMark(const GpsMark& mark, double targetFrames);
    // Plays a block through the interpolator at the aligned ratio.
    void playAligned(float* output, std::uint32_t frames);
    std::uint32_t fillBlock(float* block, std::uint32_t count);
    void reportLock();
    double steadySeconds() const;

    std::shared_ptr<CompositeSource> player_;
    GpsMarkRing* const gpsMarks_;
    const Options options_;
    const platform::SteadyClock& clock_;
    GpsNmeaTimeReader nmeaReader_;
    bool started_ = false;
    // Set by a start on a running stream: the next callback resets its state.
    std::atomic<bool> restartRequested_{false};

    // Pulse numbering.
    std::uint32_t expectedSecond_ = 0;
    std::uint32_t syncedNmeaSecond_ = 0;
    // Whether the count has taken an NMEA second since the start: the first
    // time it does is no fault, later ones are.
    bool countFromNmea_ = false;
    // NMEA seconds in a row that disagreed with the pulse count and were ignored.
    std::uint32_t nmeaDisagreements_ = 0;
    int timeStampSlot_ = 0;
    std::unique_ptr<SoundcardSpeedEstimator> speedEstimator_;
    bool lastFillOk_ = false;
    platform::AlignedPtr<AdaptiveResampler> adaptiveResampler_;
    PulseRecord pulseRing_[kPulseSlots] = {};
    int pulseReadIndex_ = 0;
    int pulseWriteIndex_ = 0;
    PulseRecord takenPulse_;
    std::uint32_t samplesSincePulse_ = 0;

    // Pulse search.
    int pulseSampleIndex_ = 0;
    std::uint64_t outputPosition_ = 0;
    float pulseSampleRing_[32] = {};
    alignas(64) float pulseWorkBuffer_[544] = {};
    platform::AlignedArray<unsigned char> fftWorkBuffer_;
    float pulseWindow_[32] = {};
    float pulseLevel_ = 0.0f;
    float levelDecay_ = 0.0f;

    bool noLockReported_ = false;
    bool lockFlagsPosted_ = false;
    std::uint8_t postedLockFlags_ = 0;
    bool lastPulseWasMadeUp_ = false;
    bool pulseSeen_ = false;  // a pulse, found or made up, since the start
    std::uint64_t previousPulsePosition_ = 0;
    double previousPulseFraction_ = 0.0;
    float appliedGpsDelay_ = 0.0f;
    RateAverage pulseRate_;
    struct Interval {
        double interval = 0.0;
        bool madeUp = false;
    };
    Interval intervalRing_[kIntervalSlots] = {};
    int intervalRingIndex_ = 0;
    GpsStatus gpsStatus_;

    // Alignment.
    platform::AlignedArray<float> blockBuffer_;
    double gpsRatio_ = 1.0;
    double gpsRatioMin_ = 1.0 - 1.0 / 20000.0;
    double gpsRatioMax_ = 1.0 + 1.0 / 20000.0;
    std::int64_t lastMove_ = 0;
    // The card's ratio at the last alignment, and the output frame at which
    // the mark it brought in is due (aimed_: not yet reached).
    double cardRatio_ = 1.0;
    double aimPosition_ = 0.0;
    bool aimed_ = false;
    // The loopback delay of the last alignment, and whether the lock holds
    // through a move of the target that the delays made.
    double alignedLoopbackDelay_ = 0.0;
    float alignedDelay_ = 0.0f;  // the ring's Delay at the last alignment
    bool holdLock_ = false;
    // A lock was had since the marks last failed: a loss of the pulses or of
    // their NMEA time is held over at the card's ratio.
    bool wasLocked_ = false;
    // The marks are usable but the loop-back delay, switched on, is not yet measured.
    bool waitingForLoopback_ = false;
    std::uint32_t framesSinceMark_ = 0;
    std::uint32_t framesAligned_ = 0;
    double lastTargetFrames_ = 0.0;

    // Loopback measurement and reference; the reference plays in the blocks
    // the measurement took.
    platform::AlignedPtr<GpsLoopbackDelay> loopback_;
    bool referenceThisBlock_ = false;
};
