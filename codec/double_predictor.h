#pragma once
// The predictors of stream versions 1 and 2, double precision: order 15 over
// an audio channel's newest 128 samples, order 5 over the quad channel's
// newest 64. Before every sample the window is refilled from the history, its
// two ends are tapered with a row of the taper table chosen by the window's
// length, the autocorrelation is summed in a fixed lane order and a
// Levinson-Durbin recursion (reciprocal, then product) gives the coefficients.
// No coefficient travels in the stream, so every operation and its order is
// part of the format.

#include <cstdint>

#include "codec/channel_predictor.h"
#include "codec/double_stream_state.h"

struct DoubleChannelPredictor : PredictorBlock<double, 128, 15> {
    static constexpr std::uint32_t kTaperLength = 16;

    // Rewrites the window and rows 1..15 of `coefficients` from a history
    // whose newest sample is the one reconstructed last.
    void update(const DoubleChannelHistory& history);
    // The prediction from row 15 (before the clamp).
    double predict(const DoubleChannelHistory& history) const;
};

struct DoubleQuadPredictor : PredictorBlock<double, 64, 5> {
    static constexpr std::uint32_t kTaperLength = 16;

    void update(const DoubleChannelHistory& history);
    double predict(const DoubleChannelHistory& history) const;
};

// Taper rows of the two predictors for a window of n samples.
std::uint32_t doubleChannelTaperRow(std::uint32_t n);
std::uint32_t doubleQuadTaperRow(std::uint32_t n);
