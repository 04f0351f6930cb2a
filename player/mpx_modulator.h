#pragma once
// The composite modulator: turns the decoded sample planes of a Quendrix
// stream, the tracked 19 kHz pilot phase and the RDS waveform back into the
// composite (MPX) signal at the composite rate, with the pilot phase of every
// output sample. It works in overlapping FFT frames of N samples advancing by
// H; the player holds two, one per stream kind:
//
//   normal     N 1024, H  512, FFT order 10
//   Quendrix+  N 8192, H 7680, FFT order 13
//
// Per chunk the playout thread calls `input` (continuity, pilot tracking,
// carriers, planes), then `feedRds` for each block of the RDS waveform; each
// runs the frame step `process` while it makes progress, and the output step
// reads the finished composite. Everything runs on the playout thread and takes
// no lock; only the pilot level and the 57 kHz quadrature choice arrive from
// the packet-process thread, as relaxed atomics.
//
// Positions (`expectedTimestamp`, `expectedRdsTimestamp`, `outputTimestamp`)
// are the 32-bit wire counters held with a zero upper half: every advance
// stores the 32-bit sum.
//
// A glossary of the tracker's members: pilot.phase is the running pilot
// phase; pilotResync / pilotResyncTime hold the phase-shift reports after a
// discontinuity; unwrapMode says how the next phase error is wrapped;
// lockedChunks / unlockedChunks / chunksSinceStep / compensationActive /
// compensationLimitReported count and flag the frequency compensation.
// quadrature57 puts RDS on the 57 kHz carrier in quadrature, and
// holdAfterModeChange quiets the RDS feed's warnings around a stream-kind change.

#include <atomic>
#include <cstdint>
#include <memory>

#include "player/playout_interfaces.h"
#include "platform/clock.h"
#include "dsp/emphasis.h"
#include "platform/aligned.h"
#include "dsp/carrier_table.h"
#include "player/composite_limiter.h"
#include "dsp/fft_work_area.h"
#include "dsp/modulator_window_tables.h"
#include "player/rds_shaping_filter.h"
#include "player/band_limit_stage.h"
#include "output/logged_window_buffer.h"
#include "runtime/timestamp.h"

class QuendrixInstanceConfig;
struct MPXModulatorTestAccess;

class MPXModulator final : public PlayoutModulator {
public:
    struct Geometry {
        std::uint32_t frame;  // N
        std::uint32_t hop;    // H
        int fftOrder;         // log2 N
    };
    static constexpr Geometry kNormalGeometry{1024, 512, 10};
    static constexpr Geometry kPlusGeometry{8192, 7680, 13};

    static constexpr std::uint32_t kBufferCapacity = 16384;
    // The longest chunk the input step takes; longer ones are refused.
    static constexpr std::uint32_t kMaxChunk = 4096;
    // Work frames carry this much beyond N, for the packed spectrum of an
    // in-place transform and whole-vector loops.
    static constexpr std::uint32_t kFramePadding = 32;

    using Buffer = LoggedWindowBuffer<kBufferCapacity>;
    using PlaneBuffer = LoggedWindowBuffer<kBufferCapacity, kSamplePlaneCount>;

    struct PilotState {
        double phase = 0.0;               // cycles in [0, 1), at expectedTimestamp
        double pilotFrequency = 19000.0;  // Hz
        double sampleRate = 0.0;          // Hz, the composite rate
        std::atomic<float> pilotLevel{0.0f};
        bool pilotOn = false;
        bool pilotWasOn = false;          // the previous frame's pilotOn, for the ramp
        std::atomic<bool> quadrature57{false};
    };

    // `clock` times the tracker's hold; it outlives the modulator.
    MPXModulator(QuendrixInstanceConfig* config, Geometry geometry,
                 const platform::SteadyClock& clock = platform::systemSteadyClock());
    ~MPXModulator() override = default;
    MPXModulator(const MPXModulator&) = delete;
    MPXModulator& operator=(const MPXModulator&) = delete;

    // --- what the receiver drives ---
    // Ignores a level that is negative or not a number.
    void setPilotLevel(float level) override;
    void setQuadrature57(bool on) override { pilot_.quadrature57.store(on, std::memory_order_relaxed); }
    void setHoldAfterModeChange(bool hold) override { holdAfterModeChange_ = hold; }
    void setPilotOn(bool on) override { pilot_.pilotOn = on; }
    void input(Timestamp ts, ConstPlaneSet planes, std::uint32_t count, double pilotPhase,
               Timestamp pilotPhaseTimestamp, float limitLevel) override;
    void feedRds(const float* samples, std::uint32_t count, Timestamp ts, float limitLevel) override;

    // One frame from the input buffers into the output buffers; false, with
    // nothing read or written, while the RDS or carrier input lacks a frame.
    // When the output buffers have no room for the frame the modulator
    // restarts at expectedTimestamp and the result is false as well.
    bool process(float limitLevel);
    // Restarts at position ts: every buffer empty, the RDS input and the output
    // continuing at ts, the output step told to fade in, the tracker's reports
    // held. Tables, tracker counters and expectedTimestamp stay.
    void reset(Timestamp ts);
    // Fills phases[0 … count − 1] with the pilot phase of each sample of the
    // chunk at ts, steering toward `pilotPhase` (cycles) at
    // `pilotPhaseTimestamp`, and moves the running pilot phase on to the chunk's end.
    void trackPilot(Timestamp ts, float* phases, std::uint32_t count, double pilotPhase,
                    Timestamp pilotPhaseTimestamp);

    // Takes up to `maxCount` finished samples, as many as both output buffers
    // hold, into `composite` and `phases` (cycles), and gives the Timestamp of
    // the first in `first`; returns how many. While a reset is pending the
    // first 512 composite samples are scaled back to level and held to
    // [-1, 1]; the output step clears the flag.
    std::uint32_t readOutput(float* composite, float* phases, Timestamp* first, std::uint32_t maxCount);

    // --- read-outs ---
    const Geometry& geometry() const { return geometry_; }
    const ModulatorWindowTables& windows() const { return windowTables_; }
    const CarrierTable& carriers() const { return carrierTable_; }
    // Raised by a reset until the output step has faded the output in.
    bool streamReset() const { return streamReset_; }
    void clearStreamReset() { streamReset_ = false; }
    Timestamp outputTimestamp() const { return outputTimestamp_; }
    Timestamp expectedTimestamp() const { return expectedTimestamp_; }
    Timestamp expectedRdsTimestamp() const { return expectedRdsTimestamp_; }
    float pilotLevel() const { return pilot_.pilotLevel.load(std::memory_order_relaxed); }
    // The stream's pilot flag as the receiver last gave it; the frames carry
    // their pilot by it.
    bool pilotOn() const { return pilot_.pilotOn; }
    double pilotPhase() const { return pilot_.phase; }

private:
    friend struct MPXModulatorTestAccess;

    void writeCarriers(std::uint32_t count);
    // Steps of the frame step.
    void filterPlanes(bool plusStream);
    void correctDropOff();
    void replaceNonFiniteFrame();
    void processWhileProgress(float limitLevel) {
        while (process(limitLevel)) {
        }
    }

    QuendrixInstanceConfig* config_;
    const Geometry geometry_;
    const platform::SteadyClock& clock_;
    Buffer rdsInputBuffer_;
    Buffer pilotPhaseBuffer_;
    Buffer pilot19Buffer_;
    Buffer pilot38Buffer_;
    Buffer pilot38ShiftedBuffer_;
    Buffer pilot57Buffer_;
    PlaneBuffer mpxAudioFrameInputBuffer_;
    Buffer mpxOutputBuffer_;
    Buffer phaseOutputBuffer_;
    ModulatorWindowTables windowTables_;
    alignas(64) float phaseScratch_[kMaxChunk];
    SpectralGainStage spectralStage_;
    // Five planes of N + 32 floats, one after the other.
    platform::AlignedArray<float> framePlanes_;
    platform::AlignedArray<float> rdsFrame_;  // N + 32
    platform::AlignedArray<float> pilotEnvelopeFrame_;
    platform::AlignedArray<float> phaseFrame_;
    platform::AlignedArray<float> pilot19Frame_;
    platform::AlignedArray<float> pilot38Frame_;
    platform::AlignedArray<float> pilot57Frame_;
    platform::AlignedArray<float> pilot38ShiftedFrame_;
    platform::AlignedArray<float> compositeFrame_;  // N + 32
    RdsShapingFilter rdsShaping_;
    alignas(64) float carrier19_[kMaxChunk];
    alignas(64) float carrier38_[kMaxChunk];
    alignas(64) float carrier57_[kMaxChunk];
    alignas(64) float carrier38Shifted_[kMaxChunk];
    PilotState pilot_;
    CompositeLimiter compositeLimiter_;
    CarrierTable carrierTable_;
    std::int32_t unwrapMode_ = 2;
    Timestamp expectedTimestamp_ = 0;
    // Whether a chunk has set where the stream stands; before the first one
    // any timestamp is as good as expected.
    bool timestampKnown_ = false;
    Timestamp expectedRdsTimestamp_ = 0;
    Timestamp outputTimestamp_ = 0;
    bool streamReset_ = true;
    bool pilotResync_ = true;
    std::int64_t pilotResyncTime_ = 0;
    // The sound card's high-frequency drop-off correction, for this frame size.
    Emphasis<1, 1> emphasis_;
    FftWorkArea emphasisFftBuffer_;
    std::int32_t lockedChunks_ = 0;
    std::int32_t unlockedChunks_ = 0;
    std::int32_t chunksSinceStep_ = 0;
    float frequencyCompensation_ = 0.0f;
    bool compensationLimitReported_ = false;
    bool compensationActive_ = false;
    bool holdAfterModeChange_ = false;
    // The frame step's guards: inside a run of frames with samples that are
    // not numbers (logged once per run); the last refused drop-off RC value.
    bool inNonFiniteRun_ = false;
    bool dropOffRcRefused_ = false;
    std::uint32_t refusedDropOffRcBits_ = 0;
};
