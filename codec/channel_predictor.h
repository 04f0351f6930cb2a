#pragma once
// Backward-adaptive linear predictors. No coefficient travels in the stream:
// before every sample the predictor re-estimates its coefficients from the
// channel's own reconstructed history (taper the window's ends, autocorrelate,
// Levinson-Durbin). Because the reconstruction feeds the next estimate, every
// operation here is part of the stream format: each product and sum is rounded
// to its precision on its own, in the order written, never fused.
//
// A block holds the working state (window and coefficient rows, cleared by a
// stream reset) and constants (clip limit, seed scale, its own taper copy).
// One block serves one channel; it is never shared between threads.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/decode_context.h"
#include "codec/taper_table.h"

template <typename T, std::size_t L, std::size_t P>
struct PredictorBlock {
    static constexpr std::size_t kLength = L;  // window length
    static constexpr std::size_t kOrder = P;
    static constexpr std::size_t kLeadingGuard = 16;
    static constexpr std::size_t kTrailingGuard = 24;

    // 16 leading zero guards, L windowed samples (entry 0 the oldest), 24 trailing guards.
    alignas(64) T window[kLeadingGuard + L + kTrailingGuard] = {};
    // Row m (1..P) holds the order-m predictor in columns 1..m; row P is in use.
    alignas(64) T coefficients[P + 1][P + 1] = {};
    T clipLimit = T(1.5);            // every prediction is clamped to +-clipLimit
    std::int32_t seedScale = 128;    // a reset seed s enters the history as (s - 128) / 128
    alignas(64) TaperTable<T> taper = {};

    PredictorBlock() { std::memcpy(taper, taperSource(), sizeof taper); }

    T* windowEntry(std::size_t i) { return window + kLeadingGuard + i; }
    void clearWorkingState() {
        std::memset(window, 0, sizeof window);
        std::memset(coefficients, 0, sizeof coefficients);
    }

private:
    static const TaperTable<T>& taperSource() {
        if constexpr (sizeof(T) == sizeof(float)) {
            return singleTaperTable();
        } else {
            return doubleTaperTable();
        }
    }
};

// The version-3 channel predictor: order 11 over the newest 320 samples, with
// running interior sums once the history is full.
struct SingleChannelPredictor : PredictorBlock<float, 320, 11> {
    static constexpr std::uint32_t kTaperRow = 8;
    static constexpr std::uint32_t kTaperLength = 8;

    // Refreshes rows 1..11 of `coefficients` from a history that ends with the
    // sample reconstructed last. The lag sums run on 4-float vectors where every
    // processor of the build has them (SSE2 on x86-64), one lane per position
    // modulo 4, so each sum keeps its order and rounding.
    void update(ChannelHistory<float>& history);
    // The same update one lane at a time, as on processors without those
    // vectors; built everywhere so the two can be compared bit for bit.
    void updatePortable(ChannelHistory<float>& history);
};

// The version-3 quad-channel predictor: order 3 over the newest 32 samples,
// recomputed in full every time.
struct SingleQuadPredictor : PredictorBlock<float, 32, 3> {
    static constexpr std::uint32_t kTaperRow = 4;
    static constexpr std::uint32_t kTaperLength = 4;

    void update(ChannelHistory<float>& history);
    void updatePortable(ChannelHistory<float>& history);  // one lane at a time, as above
};

// Clamps a prediction to +-limit: first the minimum with +limit (a NaN passes),
// then the maximum with -limit (a NaN becomes -limit).
template <typename T>
inline T clampPrediction(T p, T limit) {
    p = (limit < p) ? limit : p;
    return (-limit > p || p != p) ? -limit : p;
}
