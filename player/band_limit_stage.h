#pragma once
// The first spectral stage of a modulator frame: it band-limits a programme
// plane to 0 … 16.5 kHz (transition 500 Hz), clearing the images that the
// codec planes' zero-stuffing leaves, and for Quendrix+ streams first refines
// the plane within its quantisation cells.
//
// The refinement works on the plane's quarter-rate view: the lowest N/8 + 1
// bins of its N-point spectrum taken as the spectrum of M = N/4 samples (four
// times as large, since the shorter inverse divides by M). It looks for a frame
// whose small spectral components are shrunk away, each bin by a threshold but
// never below a floor drawn from the decoded frame's own spectrum, and whose
// every sample stays inside a cell around the decoded frame as wide as the
// reported quantisation interval there allows. Five passes alternate the
// shrink with the projection into the cells, the threshold halving each time;
// threshold, floors and cells all scale with the intervals, so a finely
// quantised frame hardly changes.

#include <cstdint>

#include "platform/aligned.h"
#include "dsp/band_mask.h"
#include "dsp/fft_work_area.h"

class QuendrixInstanceConfig;

class SpectralGainStage {
public:
    static constexpr std::int32_t kHighHz = 16'500;
    static constexpr std::int32_t kTransitionHz = 500;

    SpectralGainStage(QuendrixInstanceConfig* config, int fftOrder);
    SpectralGainStage(const SpectralGainStage&) = delete;
    SpectralGainStage& operator=(const SpectralGainStage&) = delete;

    // Band-limits `plane` (N samples, room for N + 2 floats) in place. With an
    // `intervals` plane (the same room; overwritten as scratch) the plane is
    // first refined within its quantisation cells: `thresholdScale` scales the
    // shrink threshold, `cellScale` the cells' half-width (0.4 × cellScale ×
    // the interval) and `floorSlope` + 1 is the floors' slope. Without one the
    // three values are not used.
    void filterPlane(float* plane, float* intervals, float thresholdScale, float cellScale, float floorSlope);
    // filterPlane, then the band limit once more on its result, as Quendrix+
    // frames take it. The second limit weights the spectrum before it returns
    // to the time domain: the inverse and forward transform between the two
    // would give that spectrum back to within rounding, at a third of the cost.
    void filterPlaneTwice(float* plane, float* intervals, float thresholdScale, float cellScale,
                          float floorSlope);

    int fftOrder() const { return fftOrder_; }
    void* fftWorkBuffer() const { return fftWork_.get(); }
    const BandMask& mask() const { return mask_; }

private:
    friend struct SpectralGainStageTestAccess;

    // Leaves floats 0 … M + 1 of `plane` holding the refined quarter-rate
    // spectrum; floats beyond keep the entry spectrum.
    void refine(float* plane, float* intervals, float thresholdScale, float cellScale, float floorSlope);
    void filter(float* plane, float* intervals, float thresholdScale, float cellScale, float floorSlope,
                int bandLimits);
    void shrink(float threshold, float knee, float slope, std::uint32_t length, int pass);

    QuendrixInstanceConfig* config_;  // its logger and message ring carry the slow-path notice
    int fftOrder_;
    FftWorkArea fftWork_;
    BandMask mask_;
    // Refinement scratch, M + 32 floats each: the tapered quarter-rate spectrum
    // (then the floors), the spectrum being shrunk, the projected frame.
    platform::AlignedArray<float> planeSpectrum_;
    platform::AlignedArray<float> refineSpectrum_;
    platform::AlignedArray<float> projectedFrame_;
    // The portable shrink has announced itself (once per stage).
    bool slowPathNoticed_ = false;
};
