// The frame step of MPXModulator.
//
// For now it moves frames through the buffers with the real gate, reads and
// writes, and hands on a silent composite frame: the signal path of the frame
// (band filter, composite sum, limiter, drop-off correction, windows) comes
// with the spectral stages.

#include <algorithm>

#include "player/mpx_modulator.h"

bool MPXModulator::process(float /*limitLevel*/) {
    const std::uint32_t n = geometry_.frame;
    const std::uint32_t h = geometry_.hop;
    if (rdsInputBuffer_.available() < n || pilot38ShiftedBuffer_.available() < n) return false;

    pilot19Buffer_.read(pilot19Frame_.get(), n, h);
    pilot38Buffer_.read(pilot38Frame_.get(), n, h);
    pilot57Buffer_.read(pilot57Frame_.get(), n, h);
    pilot38ShiftedBuffer_.read(pilot38ShiftedFrame_.get(), n, h);
    pilotPhaseBuffer_.read(phaseFrame_.get(), h, h);
    rdsInputBuffer_.read(rdsFrame_.get(), n, h);
    mpxAudioFrameInputBuffer_.read(framePlanes_.get(), n + kFramePadding, n, h);

    std::fill(compositeFrame_.get(), compositeFrame_.get() + n, 0.0f);
    mpxOutputBuffer_.overlapWrite(compositeFrame_.get(), n, h);
    phaseOutputBuffer_.write(phaseFrame_.get(), h);
    return true;
}
