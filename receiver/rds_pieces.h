#pragma once
// The RDS side data of a decoded chunk cut to the pieces the chunk is played
// in, when it is longer than the modulators and the output step take.
//
// The generator lays a chunk's bits back from a point o samples before the
// chunk's end (o from the bit-clock phase and the two flags), one bit period
// each, and spreads them over the span since the last call. A piece gets the
// bits that end by its own end, with a phase and flags that put its grid's end
// on the last of them and keep the chunk's polarity; the last piece gets the
// rest with the chunk's own phase and flags. So the pieces leave the same
// impulses as the whole chunk would, give or take a sample of rounding at the
// piece boundaries.

#include <cstdint>

#include "codec/rds_side_data.h"

class RdsPieces {
public:
    static constexpr float kBitsPerSample = 0.006184896f;  // 1187.5 bits/s at 192,000 samples/s
    static constexpr float kBitPeriod = 2.0f * 80.8421f;   // samples

    explicit RdsPieces(const RdsSideData& chunk);

    // The side data of the next piece, which ends `samplesToChunkEnd` samples
    // before the chunk's end (0 for the last piece). Pieces come in order.
    RdsSideData next(std::uint32_t samplesToChunkEnd);

    // Where the generator puts the end of a record's bit grid: samples before
    // the record's chunk end, and the polarity (0 or 1) it applies to the bits.
    static std::int32_t gridOffset(const RdsSideData& rds, int* polarity);

private:
    RdsSideData chunk_;
    std::int32_t offset_ = 0;
    int polarity_ = 0;
    std::uint32_t given_ = 0;
};
