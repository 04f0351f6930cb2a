#pragma once
// What a stand-in for the decoder's player needs on the sound-card side: an
// output ring and nothing behind it. A test's source adds what its output hands
// out: the fill, the ring's fill level and the stream's speed.

#include <cstdint>

#include "output/composite_source.h"
#include "output/mpx_output_ring.h"

namespace sctest {

class StandInSource : public CompositeSource {
public:
    explicit StandInSource(QuendrixInstanceConfig* config) : ring_(config) {}

    MpxOutputRing& outputRing() override { return ring_; }

protected:
    MpxOutputRing ring_;
};

}  // namespace sctest
