#include "receiver/rds_pieces.h"

#include <cmath>

namespace {

// The nearest integer, halves away from zero, in single precision.
std::int32_t nearest(float x) { return static_cast<std::int32_t>(std::round(x)); }

}  // namespace

RdsPieces::RdsPieces(const RdsSideData& chunk) : chunk_(chunk) { offset_ = gridOffset(chunk, &polarity_); }

std::int32_t RdsPieces::gridOffset(const RdsSideData& rds, int* polarity) {
    // The generator's table of grid offsets h (bit periods) and polarities d,
    // by the late-window flag, the half of the phase and the second-half flag.
    const bool low = rds.phase < 0.5f;
    float h = 0.0f;
    int d = 0;
    if (!rds.lateWindow) {
        if (low) {
            h = rds.secondHalf ? 0.5f : 0.0f;
            d = rds.secondHalf ? 1 : 0;
        } else {
            h = rds.secondHalf ? 0.0f : -0.5f;
            d = rds.secondHalf ? 0 : 1;
        }
    } else if (!low) {
        h = rds.secondHalf ? 0.5f : 0.0f;
        d = rds.secondHalf ? 1 : 0;
    } else {
        h = rds.secondHalf ? 1.0f : 0.5f;
        d = rds.secondHalf ? 0 : 1;
    }
    if (polarity != nullptr) *polarity = d;
    const float q = rds.phase - std::trunc(rds.phase);
    return nearest((q + h) / kBitsPerSample);
}

RdsSideData RdsPieces::next(std::uint32_t samplesToChunkEnd) {
    const std::uint32_t total = chunk_.count;
    std::uint32_t upper = total;
    RdsSideData piece;
    if (samplesToChunkEnd == 0) {
        piece = chunk_;  // the chunk's own phase and flags
    } else {
        // Bits whose end lies beyond this piece's end wait for a later piece.
        std::uint32_t later = 0;
        while (later < total && offset_ + nearest(static_cast<float>(later) * kBitPeriod) <
                                    static_cast<std::int64_t>(samplesToChunkEnd)) {
            ++later;
        }
        upper = total - later;
        if (upper > given_) {
            // The grid ends `end` samples before this piece's end; chosen
            // phase and flags give that offset with the chunk's polarity.
            const std::int64_t end =
                offset_ + nearest(static_cast<float>(later) * kBitPeriod) - static_cast<std::int64_t>(samplesToChunkEnd);
            const float x = static_cast<float>(end) * kBitsPerSample;  // 0 <= x < 1.5
            if (x >= 1.0f) {
                // Only a piece that ends within the chunk's own offset: the
                // late-window rows reach past one bit period.
                piece.lateWindow = true;
                piece.secondHalf = true;
                piece.phase = polarity_ == 0 ? x - 1.0f : x - 0.5f;
            } else if (polarity_ == 0) {
                piece.lateWindow = false;
                piece.secondHalf = x >= 0.5f;
                piece.phase = x;
            } else {
                piece.lateWindow = false;
                piece.secondHalf = x >= 0.5f;
                piece.phase = x < 0.5f ? x + 0.5f : x - 0.5f;
            }
        } else {
            upper = given_;  // no bits: a grid that ends with the piece
        }
    }
    piece.bits.reset();
    piece.count = upper > given_ ? upper - given_ : 0;
    for (std::uint32_t i = 0; i < piece.count; ++i) piece.bits[i] = chunk_.bits[given_ + i];
    given_ = upper > given_ ? upper : given_;
    return piece;
}
