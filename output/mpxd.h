#pragma once
// The monitoring path's stereo decoder: turns the regenerated composite back
// into left and right (and the quad channel, the tracked pilot phase and the
// RDS signal) so an operator can listen to what goes to the transmitter.
//
// It works on frames of 4096 samples advancing by 3072, entirely in the
// frequency domain: each frame is tapered at its edges and transformed; band
// masks cut out the audio band and the 19 kHz pilot; a phase-locked loop
// follows the rebuilt pilot sample by sample; the 38 and 57 kHz carriers are
// read from the carrier table at twice and three times the tracked phase and
// multiplied into the tapered frame in the time domain; the products are
// band-limited back to baseband; left = sum + difference, right = sum −
// difference, optionally de-emphasised by per-bin gains; every signal is
// overlap-added into its own window. Each frame completes 3072 samples in
// every output window, and `decodeFrames` drains all five together, so none of
// them fills up.
//
// Stages of one frame, in order: A intake and transform, B sum band, C pilot
// band, D pilot overlap-add and read-back, E loop, F carriers and products, G
// baseband passes, RDS choice, matrix and de-emphasis, H output overlap-adds.
//
// Built by its owner before any other thread sees it; afterwards only the
// playout thread uses it. Large (about 5 MB): allocate it on the heap.

#include <cstdint>

#include "output/mpxd_pilot_loop.h"
#include "dsp/band_mask.h"
#include "dsp/carrier_table.h"
#include "dsp/fft_work_area.h"
#include "dsp/modulator_window_tables.h"
#include "output/logged_window_buffer.h"
#include "runtime/timestamp.h"

class QuendrixInstanceConfig;

// One decoded monitoring sample.
struct MpxdOutputFrame {
    float left;
    float right;
    float quad;
    float pilot;      // the tracked pilot phase of the next sample, in cycles
    float rds;
    float composite;  // the raw composite sample of the same position
};
static_assert(sizeof(MpxdOutputFrame) == 6 * sizeof(float));

struct MpxdTestAccess;

class alignas(64) MPXD {
public:
    static constexpr std::uint32_t kFrame = 4096;
    static constexpr std::uint32_t kHop = 3072;
    static constexpr std::uint32_t kCrossFade = kFrame - kHop;
    static constexpr std::uint32_t kWorkLength = kFrame + 32;
    static constexpr std::uint32_t kBufferCapacity = timestamp::kCompositeRate;
    static constexpr std::uint32_t kMaxRecords = 4096;
    static constexpr std::uint32_t kDeEmphasisEntries = 2080;
    static constexpr std::uint32_t kBins = kFrame / 2 + 1;

    // The frame geometry of the decoder's window tables: 1024-sample
    // cross-fades whose two halves meet at 0.5 without a step.
    static ModulatorWindowTables::Design windowDesign();

    explicit MPXD(QuendrixInstanceConfig* config);
    MPXD(const MPXD&) = delete;
    MPXD& operator=(const MPXD&) = delete;

    // Builds the band masks for `rate` (each only when it was built for
    // another rate) and the loop's quadrature constant. Called by the owner
    // right after construction, before any frame. `rate` > 0.
    void setOutputRate(std::uint32_t rate);

    // Appends composite samples; what does not fit is dropped and logged.
    void append(const float* composite, std::uint32_t count) { inputBuffer_.write(composite, count); }

    // Rebuilds the de-emphasis gains for `mode` (1: 50 µs, 2: 75 µs, anything
    // else: none, which the frames do not apply). Between frames only.
    void setDeEmphasis(std::int32_t mode);

    // Runs at most one frame, then hands over everything the output windows
    // hold, up to 4096 records; 0 when there was nothing.
    std::uint32_t decodeFrames(MpxdOutputFrame* records);

    // One frame when at least 4096 samples wait; false (and nothing changed)
    // otherwise.
    bool processFrame();

    // Read-outs.
    std::uint32_t outputRate() const { return outputRate_; }
    std::uint32_t waitingInput() const { return inputBuffer_.available(); }
    const MpxdPilotLoop& pilotLoop() const { return loop_; }
    const ModulatorWindowTables& windows() const { return windows_; }
    const BandMask& audioBand() const { return audioBand_; }
    const BandMask& pilotBand() const { return pilotBand_; }
    const BandMask& rdsBand() const { return rdsBand_; }
    const float* hopInput() const { return hopInput_; }
    const float* deEmphasisGains() const { return deEmphasisGains_; }
    std::int32_t deEmphasisMode() const { return deEmphasisMode_; }
    bool rdsUseCosine() const { return rdsUseCosine_; }
    bool pilotPresent() const { return pilotPresent_; }

private:
    friend struct MpxdTestAccess;

    void intake();
    void sumBand();
    void pilotBandAndReconstruction();
    void trackPilot();
    void demodulate();
    void basebandPasses();
    void output();

    void weigh(float* frame, const BandMask& band);
    void deEmphasise(float* frame);
    void taperEdges(float* frame, const float* window) const;

    FftWorkArea fftWork_;
    MpxdPilotLoop loop_;
    CarrierTable carrierTable_;
    std::uint32_t outputRate_ = 0;
    LoggedWindowBuffer<kBufferCapacity> inputBuffer_;
    ModulatorWindowTables windows_;

    alignas(64) float frame_[kWorkLength] = {};
    alignas(64) float sumFrame_[kWorkLength] = {};
    alignas(64) float differenceFrame_[kWorkLength] = {};
    alignas(64) float pilotFrame_[kWorkLength] = {};
    alignas(64) float rdsSineFrame_[kWorkLength] = {};
    alignas(64) float rdsCosineFrame_[kWorkLength] = {};
    alignas(64) float quadFrame_[kWorkLength] = {};
    alignas(64) float leftFrame_[kWorkLength] = {};
    alignas(64) float rightFrame_[kWorkLength] = {};
    alignas(64) float hopInput_[kHop + 32] = {};
    alignas(64) float hopPilotPhase_[kHop] = {};

    LoggedWindowBuffer<kFrame> pilotReconstructionBuffer_;
    LoggedWindowBuffer<kBufferCapacity> leftReconstructionBuffer_;
    LoggedWindowBuffer<kBufferCapacity> rightReconstructionBuffer_;
    LoggedWindowBuffer<kBufferCapacity> pilotOutputBuffer_;
    LoggedWindowBuffer<kBufferCapacity> rdsReconstructionBuffer_;
    LoggedWindowBuffer<kBufferCapacity> quadReconstructionBuffer_;

    BandMask audioBand_{kFrame, 0, 16500, 500};
    BandMask pilotBand_{kFrame, 18675, 19325, 150};
    BandMask rdsBand_{kFrame, 0, 2375, 150};

    bool rdsUseCosine_ = false;
    // Nothing decides it yet and nothing reads it: stays false.
    bool pilotPresent_ = false;
    alignas(64) float deEmphasisGains_[kDeEmphasisEntries] = {};
    std::int32_t deEmphasisMode_ = 0;
};
