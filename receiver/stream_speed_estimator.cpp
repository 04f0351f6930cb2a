/*
 * Compares stream time with local time through two rings with running sums. Each counted block
 * replaces the oldest pair and adjusts two sums; a speed reading then pushes their quotient into
 * the second ring and, once that is full, returns the reciprocal of the mean quotient. A block
 * must therefore be added before its reading is taken.
 */
#include "receiver/stream_speed_estimator.h"

#include <algorithm>

StreamSpeedEstimator::StreamSpeedEstimator()
    : pairs_(std::make_unique<Pair[]>(kRingEntries)), ratios_(std::make_unique<double[]>(kRingEntries)) {}

void StreamSpeedEstimator::addBlock(double streamSeconds, const std::int64_t& arrivalTime, bool recovered) {
    double elapsedSeconds;
    if (recovered) {
        // A rebuilt packet arrived with the row that completed its block, not
        // when it was due: move the reference on as if it had come on time.
        elapsedSeconds = streamSeconds;
        previousArrival_ += static_cast<std::int64_t>(streamSeconds * 1e9);
    } else {
        elapsedSeconds = static_cast<double>(arrivalTime - previousArrival_) / 1e9;
        previousArrival_ = arrivalTime;
    }

    // The arrival reference has already moved on, so the first counted block is measured from its
    // real predecessor.
    if (skipCount_ > 0) {
        --skipCount_;
        return;
    }

    double streamSum = streamSum_.load();
    double elapsedSum = elapsedSum_.load();
    Pair& slot = pairs_[pairIndex_];
    if (pairRingFull_) {
        streamSum -= slot.streamSeconds;
        elapsedSum -= slot.elapsedSeconds;
    }
    slot.streamSeconds = streamSeconds;
    slot.elapsedSeconds = elapsedSeconds;
    streamSum += streamSeconds;
    elapsedSum += elapsedSeconds;
    streamSum_.store(streamSum);
    elapsedSum_.store(elapsedSum);

    if (++pairIndex_ == kRingEntries) {
        pairIndex_ = 0;
        pairRingFull_ = true;
    }
}

double StreamSpeedEstimator::speed() {
    if (!pairRingFull_) return -1.0;

    // Local time per stream time.
    const double ratio = elapsedSum_.load() / std::max(1e-5, streamSum_.load());

    double ratioSum = ratioSum_.load();
    if (ratioRingFull_) ratioSum -= ratios_[ratioIndex_];
    ratios_[ratioIndex_] = ratio;
    ratioSum += ratio;
    ratioSum_.store(ratioSum);

    if (++ratioIndex_ == kRingEntries) {
        ratioIndex_ = 0;
        ratioRingFull_ = true;
    } else if (!ratioRingFull_) {
        return -1.0;
    }
    // With 1.001 local seconds per stream second the ratios sum to about 65601.5, which gives
    // about 0.999.
    return static_cast<double>(kRingEntries) / std::max(1.0, ratioSum);
}

void StreamSpeedEstimator::reset() {
    // The rings keep their old contents: with both flags false, no slot is subtracted before it
    // has been overwritten.
    pairRingFull_ = false;
    ratioRingFull_ = false;
    skipCount_ = kBlocksSkippedAfterReset;
    pairIndex_ = 0;
    ratioIndex_ = 0;
    streamSum_.store(0.0);
    elapsedSum_.store(0.0);
    ratioSum_.store(0.0);
}
