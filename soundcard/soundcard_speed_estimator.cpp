#include "soundcard/soundcard_speed_estimator.h"

#include <algorithm>

void SoundcardSpeedEstimator::reset() {
    updated_ = false;
    pairsFull_ = false;
    ratiosFull_ = false;
    skipCount_ = kSkipBlocks;
    pairIndex_ = 0;
    ratioIndex_ = 0;
    sumNominal_.store(0.0, std::memory_order_relaxed);
    sumElapsed_.store(0.0, std::memory_order_relaxed);
    ratioSum_.store(0.0, std::memory_order_relaxed);
    cached_ = 0.0;
}

void SoundcardSpeedEstimator::addBlock(double nominalSeconds, std::int64_t callbackTime) {
    const std::int64_t previous = lastCallbackTime_;
    lastCallbackTime_ = callbackTime;
    updated_ = true;
    if (skipCount_ > 0) {
        --skipCount_;
        return;
    }
    double nominal = sumNominal_.load(std::memory_order_relaxed);
    double elapsed = sumElapsed_.load(std::memory_order_relaxed);
    Pair& pair = pairs_[pairIndex_];
    if (pairsFull_) {
        nominal -= pair.nominalSeconds;
        elapsed -= pair.elapsedSeconds;
    }
    pair.nominalSeconds = nominalSeconds;
    pair.elapsedSeconds = static_cast<double>(callbackTime - previous) / 1e9;
    sumNominal_.store(nominal + pair.nominalSeconds, std::memory_order_relaxed);
    sumElapsed_.store(elapsed + pair.elapsedSeconds, std::memory_order_relaxed);
    if (++pairIndex_ == kRingSize) {
        pairIndex_ = 0;
        pairsFull_ = true;
    }
}

double SoundcardSpeedEstimator::speed() {
    if (!pairsFull_) return -1.0;
    const double ratio =
        sumElapsed_.load(std::memory_order_relaxed) / std::max(sumNominal_.load(std::memory_order_relaxed), 0.00001);
    double sum = ratioSum_.load(std::memory_order_relaxed);
    if (ratiosFull_) sum -= ratios_[ratioIndex_];
    ratios_[ratioIndex_] = ratio;
    ratioSum_.store(ratio + sum, std::memory_order_relaxed);
    if (++ratioIndex_ == kRingSize) {
        ratioIndex_ = 0;
        ratiosFull_ = true;
    }
    if (!ratiosFull_) return -1.0;
    return static_cast<double>(kRingSize) / std::max(ratioSum_.load(std::memory_order_relaxed), 1.0);
}
