#pragma once
// The post-filter of the two audio channels of the version 1 to 3 decoders.
// It follows two smoothed levels of its own output, a high-pass level (first
// order, corner 7 kHz) and a band-pass level (400 Hz to 3 kHz), both at the
// codec rate. While the high-pass level stays below 0.55 times the band-pass
// level the samples pass; above that ratio each sample-to-sample difference is
// divided by a divisor below 1 (down to 0.33191609), which lifts the upper
// spectrum. It works on the output block only: the predictor history and the
// energies keep the unfiltered values.
//
// Samples, levels, ratio and divisor are single precision; the two level
// filters run in double precision and divide by their gains. The state carries
// over from block to block and from stream to stream of one decoder object.

#include <cstdint>

struct FilterHistory {
    double inputs[5] = {};   // scaled filter inputs; the newest in the top entry
    double outputs[5] = {};
};

struct AdaptivePostFilter {
    float lastInput = 0.0f;  // the previous input sample, unfiltered
    float highLevel = 0.0f;
    float bandLevel = 0.0f;
    FilterHistory bandPass;  // entries 0..4, newest in 4
    FilterHistory highPass;  // entries 0 and 1, newest in 1

    // Filters `count` samples in place, continuing from the state the previous
    // call left. The state guard runs first, also when `count` is 0.
    void process(float* samples, std::uint32_t count);
};

// Weight of the newest magnitude in both level followers: 1 - 0.99 evaluated
// in single precision.
extern const float postFilterLevelWeight;
// Scale of the level ratio: 1 / 0.55 evaluated in single precision.
extern const float postFilterRatioScale;
