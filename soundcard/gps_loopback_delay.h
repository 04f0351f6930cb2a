#pragma once
// The sound card's own output-to-input delay, measured from a reference
// signal that the GPS-synchronised output plays on output channel 1 and that a
// cable brings back to input channel 1.
//
// The reference repeats every 262,144 frames: eight sines of amplitude 1/32
// with periods of 4096 down to 32 frames, all at phase 0 at every multiple of
// 4096, and a 128-frame marker at an eighth of the sample rate at its head.
// The marker, found by a 128-point transform every 128 frames, gives a coarse
// delay once 16 markers agree within 128 frames; the phases of the eight sines
// in a 4096-point transform, unwrapped from the slowest to the fastest, give
// the delay modulo 2048 frames to a small fraction of a frame, and the coarse
// delay picks its alias. After 256 consistent analyses in a row the delay is
// locked and published; a delay that differs from the last by more than a
// frame when the measurement locks again replaces it at once.
//
// A reference that stops arriving (a cut cable, a card that lost its loop)
// shows no marker for longer than kLostAfter: the measurement then counts as
// lost, unlocks and analyses nothing until a marker comes again, and the
// delay it measured last stays in use. A measurement switched on again
// expects the reference from that moment and judges it the same way: when no
// marker comes within kLostAfter it is lost, and the delay measured before
// the switch-off is back in use (none when none was measured). Switched off,
// the measurement gives no delay. A reference never seen since the start is
// not lost: the output waits for its first measurement.
//
// Used on the sound-card callback thread only; nothing allocates after
// construction.

#include <cstdint>

struct GpsStatus;

class GpsLoopbackDelay {
public:
    static constexpr std::int32_t kReferenceLength = 262'144;
    static constexpr std::int32_t kRingSize = 4096;
    static constexpr std::int32_t kMarkerBlock = 128;
    static constexpr std::int32_t kMarkerSlots = 16;
    static constexpr std::int32_t kLockCount = 256;
    // Frames by which a delay locked again must differ from the last to be taken as a new one.
    static constexpr double kNewDelay = 1.0;
    // Seconds without a marker after which a reference that was arriving is
    // lost: two of its cycles (1.37 s each at 192 kHz) missed.
    static constexpr float kLostAfter = 3.0f;

    // `fftWork`: a work area of the real FFT, shared with the owner's other
    // transforms on the same thread.
    explicit GpsLoopbackDelay(void* fftWork);
    GpsLoopbackDelay(const GpsLoopbackDelay&) = delete;
    GpsLoopbackDelay& operator=(const GpsLoopbackDelay&) = delete;

    // Back to the start values; the reference plays from its head again.
    void reset();

    // One input block (`channels` interleaved floats per frame); `inputChannel`
    // negative, or fewer than 2 channels, switch the measurement off. Whether
    // it was on: the reference must play in exactly the blocks measured, or
    // the delay found is off by the blocks between.
    bool measure(const float* input, std::uint32_t frames, std::int32_t channels, std::int32_t inputChannel,
                 std::uint32_t rate, GpsStatus& status);

    // Writes the reference into channel 1 of `frames` interleaved frames.
    void playReference(float* output, std::uint32_t frames, std::int32_t channels);

    // The locked delay in frames; 0 until the first lock.
    double loopbackDelaySamples() const { return loopbackDelaySamples_; }
    std::int32_t markerCentre() const { return markerCentre_; }
    std::int32_t loopbackStableCount() const { return loopbackStableCount_; }
    double loopbackFastMean() const { return loopbackFastMean_; }
    const float* referenceSignal() const { return referenceSignal_; }
    std::int32_t referenceReadIndex() const { return referenceReadIndex_; }
    // Whether the reference is due: a marker has come since the start, or the
    // measurement was switched on again since.
    bool referenceExpected() const { return referenceExpected_; }

private:
    void analysePhases(std::uint32_t rate, GpsStatus& status);

    void* const fftWork_;
    alignas(64) float referenceSignal_[kReferenceLength];
    alignas(64) float loopbackRing_[kRingSize] = {};
    alignas(64) float loopbackSpectrum_[kRingSize + 2] = {};
    std::int32_t loopbackRingIndex_ = 0;
    std::int32_t referenceReadIndex_ = 0;
    std::int32_t loopbackInputCount_ = 0;
    float markerPeak_ = 0.0f;
    float markerAverage_ = 0.0f;
    std::int32_t markerPositions_[kMarkerSlots] = {};
    std::int32_t markerPositionIndex_ = 0;
    std::int32_t markerCentre_ = -1;
    double loopbackFastMean_ = 0.0;
    double loopbackDelaySamples_ = 0.0;
    std::int32_t loopbackStableCount_ = 0;
    // The delay measured last, kept while the measurement is off.
    double keptDelaySamples_ = 0.0;
    bool referenceExpected_ = false;
    bool switchedOff_ = false;  // the last block found the measurement off
};
