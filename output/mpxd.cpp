#include "output/mpxd.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/real_fft.h"
#include "runtime/instance_config.h"

namespace {

constexpr int kOrder = 12;

void copyFrame(float* to, const float* from) { std::memcpy(to, from, MPXD::kWorkLength * sizeof(float)); }

}  // namespace

ModulatorWindowTables::Design MPXD::windowDesign() {
    // π/1024 for the Hann edges; the float nearest π/2048 for the cross-fade
    // shape; the divisor is the shape's two middle samples summed.
    return ModulatorWindowTables::Design{kFrame, kCrossFade, 0.0030679615757712823, std::bit_cast<float>(0x3AC90FDBu),
                                         0.61132103f};
}

MPXD::MPXD(QuendrixInstanceConfig* config)
    : inputBuffer_("MPXD.inputBuffer", config),
      windows_(windowDesign()),
      pilotReconstructionBuffer_("MPXD.pilotReconstructionBuffer", config),
      leftReconstructionBuffer_("MPXD.leftReconstructionBuffer", config),
      rightReconstructionBuffer_("MPXD.rightReconstructionBuffer", config),
      pilotOutputBuffer_("MPXD.pilotOutputBuffer", config),
      rdsReconstructionBuffer_("MPXD.rdsReconstructionBuffer", config),
      quadReconstructionBuffer_("MPXD.quadReconstructionBuffer", config) {
    hopInput_[0] = 1.0f;
}

void MPXD::setOutputRate(std::uint32_t rate) {
    if (rate == 0) return;
    outputRate_ = rate;
    audioBand_.update(rate);
    pilotBand_.update(rate);
    rdsBand_.update(rate);
    loop_.setQuadratureScale(MpxdPilotLoop::quadratureScaleFor(rate));
}

void MPXD::setDeEmphasis(std::int32_t mode) {
    // (2π·τ)² for 50 and 75 µs as the table has always been built with; a
    // negligible constant for "none", whose table the frames never apply.
    float c = 1.0e-17f;
    if (mode == 1) c = 9.8696056e-8f;
    if (mode == 2) c = 2.2206612e-7f;
    deEmphasisMode_ = (mode == 1 || mode == 2) ? mode : 0;
    std::fill(std::begin(deEmphasisGains_), std::end(deEmphasisGains_), 0.0f);
    const float binHz = static_cast<float>(outputRate_) * 0x1p-12f;
    for (std::uint32_t k = 0; k < kBins; ++k) {
        const float f = static_cast<float>(k) * binHz;
        deEmphasisGains_[k] = 1.0f / std::sqrt((c * f) * f + 1.0f);
    }
}

std::uint32_t MPXD::decodeFrames(MpxdOutputFrame* records) {
    processFrame();
    const std::uint32_t n = std::min(leftReconstructionBuffer_.available(), kMaxRecords);
    if (n == 0) return 0;
    // The work frames are free between frames: they carry the read-back.
    leftReconstructionBuffer_.read(leftFrame_, n, n);
    rightReconstructionBuffer_.read(rightFrame_, n, n);
    pilotOutputBuffer_.read(pilotFrame_, n, n);
    rdsReconstructionBuffer_.read(rdsSineFrame_, n, n);
    quadReconstructionBuffer_.read(quadFrame_, n, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        records[i] = MpxdOutputFrame{leftFrame_[i], rightFrame_[i], quadFrame_[i], pilotFrame_[i], rdsSineFrame_[i],
                                     i < kHop ? hopInput_[i] : 0.0f};
    }
    return n;
}

bool MPXD::processFrame() {
    if (inputBuffer_.available() < kFrame) return false;
    intake();
    sumBand();
    pilotBandAndReconstruction();
    trackPilot();
    demodulate();
    basebandPasses();
    output();
    return true;
}

// A: the frame with its raw first hop kept, tapered, copied three times for
// the products and transformed.
void MPXD::intake() {
    inputBuffer_.read(frame_, kFrame, kHop);
    std::memcpy(hopInput_, frame_, kHop * sizeof(float));
    const float* a = windows_.analysisWindow();
    for (std::uint32_t i = 0; i < kCrossFade; ++i) {
        frame_[i] *= a[i];
        frame_[kHop + i] *= a[kHop + i];
    }
    copyFrame(differenceFrame_, frame_);
    copyFrame(rdsSineFrame_, frame_);
    copyFrame(rdsCosineFrame_, frame_);
    platform::RealFft::forward(kOrder, frame_, fftWork_.get());
    copyFrame(sumFrame_, frame_);
}

// B: the mono sum.
void MPXD::sumBand() {
    audioBand_.apply(sumFrame_);
    platform::RealFft::inverse(kOrder, sumFrame_, fftWork_.get());
}

// C and D: the pilot band, overlap-added into one continuous signal and read
// back 3072 samples at a time.
void MPXD::pilotBandAndReconstruction() {
    copyFrame(pilotFrame_, frame_);
    pilotBand_.apply(pilotFrame_);
    platform::RealFft::inverse(kOrder, pilotFrame_, fftWork_.get());
    taperEdges(pilotFrame_, windows_.synthesisWindow());
    pilotReconstructionBuffer_.overlapWrite(pilotFrame_, kFrame, kHop);
    pilotReconstructionBuffer_.read(pilotFrame_, kHop, kHop);
}

// E: the loop over the hop; the predicted phases go to the pilot output.
void MPXD::trackPilot() {
    loop_.run(pilotFrame_, hopPilotPhase_, kHop);
    pilotOutputBuffer_.write(pilotFrame_, kHop);
}

// F: carriers at twice and three times the tracked phase, carried on with the
// loop's step over the frame's last 1024 samples, multiplied into the tapered
// frame.
void MPXD::demodulate() {
    const float advance = loop_.step() * MpxdPilotLoop::kRadiansToCycles;
    float p = 0.0f;
    for (std::uint32_t i = 0; i < kFrame; ++i) {
        if (i < kHop) {
            p = hopPilotPhase_[i];
        } else {
            p = p + advance;
            if (p >= 1.0f) p = p - 1.0f;
        }
        // A phase that is not a number (after input that was not) reads the
        // table at phase 0 rather than at an undefined index.
        const float at = (p >= 0.0f && p < 1.0f) ? p : 0.0f;
        const CarrierTable::Position position = CarrierTable::position(at);
        const CarrierRecord c = carrierTable_.interpolate(position);
        const float cos57 = carrierTable_.interpolateCos57(position);
        const float x = differenceFrame_[i];
        quadFrame_[i] = (c.cos38 * 2.0f) * x;
        differenceFrame_[i] = (c.sin38 + c.sin38) * x;
        rdsSineFrame_[i] = c.sin57 * rdsSineFrame_[i];
        rdsCosineFrame_[i] = cos57 * rdsCosineFrame_[i];
    }
}

// G: the four products to baseband, the RDS choice, the matrix and the
// optional de-emphasis.
void MPXD::basebandPasses() {
    weigh(differenceFrame_, audioBand_);
    weigh(quadFrame_, audioBand_);
    weigh(rdsSineFrame_, rdsBand_);
    weigh(rdsCosineFrame_, rdsBand_);

    float energySine = 0.0f;
    float energyCosine = 0.0f;
    for (std::uint32_t i = 0; i < kFrame; ++i) {
        energySine += rdsSineFrame_[i] * rdsSineFrame_[i];
        energyCosine += rdsCosineFrame_[i] * rdsCosineFrame_[i];
    }
    // A tie or a sum that is not a number keeps the in-phase candidate.
    rdsUseCosine_ = energySine < energyCosine;

    for (std::uint32_t i = 0; i < kFrame; ++i) {
        leftFrame_[i] = sumFrame_[i] + differenceFrame_[i];
        rightFrame_[i] = sumFrame_[i] - differenceFrame_[i];
    }
    if (deEmphasisMode_ != 0) {
        deEmphasise(leftFrame_);
        deEmphasise(rightFrame_);
    }
}

// H: every output tapered and overlap-added into its window.
void MPXD::output() {
    const float* b = windows_.synthesisWindow();
    float* rds = rdsUseCosine_ ? rdsCosineFrame_ : rdsSineFrame_;
    taperEdges(leftFrame_, b);
    leftReconstructionBuffer_.overlapWrite(leftFrame_, kFrame, kHop);
    taperEdges(rightFrame_, b);
    rightReconstructionBuffer_.overlapWrite(rightFrame_, kFrame, kHop);
    taperEdges(rds, b);
    rdsReconstructionBuffer_.overlapWrite(rds, kFrame, kHop);
    taperEdges(quadFrame_, b);
    quadReconstructionBuffer_.overlapWrite(quadFrame_, kFrame, kHop);
}

void MPXD::weigh(float* frame, const BandMask& band) {
    platform::RealFft::forward(kOrder, frame, fftWork_.get());
    band.apply(frame);
    platform::RealFft::inverse(kOrder, frame, fftWork_.get());
}

void MPXD::deEmphasise(float* frame) {
    platform::RealFft::forward(kOrder, frame, fftWork_.get());
    for (std::uint32_t k = 0; k < kBins; ++k) {
        frame[2 * k] *= deEmphasisGains_[k];
        frame[2 * k + 1] *= deEmphasisGains_[k];
    }
    platform::RealFft::inverse(kOrder, frame, fftWork_.get());
}

void MPXD::taperEdges(float* frame, const float* window) const {
    for (std::uint32_t i = 0; i < kCrossFade; ++i) {
        frame[i] *= window[i];
        frame[kHop + i] *= window[kHop + i];
    }
}
