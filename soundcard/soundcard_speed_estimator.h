#pragma once
// How fast a sound card really consumes samples compared with its nominal
// rate, measured from the timing of its callbacks: a callback of N frames at a
// nominal rate R should follow the previous one after N / R seconds. The
// measured intervals and the nominal lengths of the last 32,768 callbacks are
// kept as running sums; their ratio is smoothed once more over the last 32,768
// evaluations. After a reset the first 128 callbacks are skipped (a device
// settles after it opens), so the first estimate comes 65,663 callbacks later
// when the owner asks once per callback.
//
// One per composite output, used only on its sound card's callback thread:
// constant work per call, nothing allocated, no lock.

#include <atomic>
#include <cstdint>

class SoundcardSpeedEstimator {
public:
    static constexpr std::int32_t kRingSize = 32768;
    static constexpr std::int32_t kSkipBlocks = 128;

    SoundcardSpeedEstimator() = default;
    SoundcardSpeedEstimator(const SoundcardSpeedEstimator&) = delete;
    SoundcardSpeedEstimator& operator=(const SoundcardSpeedEstimator&) = delete;

    // Back to skipping; the rings' contents and the previous callback time stay.
    void reset();
    // Records one callback: its nominal length in seconds and the time it began
    // (steady clock, ns).
    void addBlock(double nominalSeconds, std::int64_t callbackTime);
    // The card's speed relative to nominal (above 1: faster), or -1.0 while
    // unknown. Stores one ratio each time the pair ring is full, so call it at
    // most once per recorded callback; `cachedSpeed` does the rest.
    double speed();
    // The owner's protocol: a new value when a callback was recorded since the
    // last one taken, else the one taken last.
    double cachedSpeed() {
        if (updated_) {
            updated_ = false;
            cached_ = speed();
        }
        return cached_;
    }

    std::int32_t skipCount() const { return skipCount_; }
    bool pairsFull() const { return pairsFull_; }
    double nominalSum() const { return sumNominal_.load(std::memory_order_relaxed); }
    double elapsedSum() const { return sumElapsed_.load(std::memory_order_relaxed); }

private:
    struct Pair {
        double nominalSeconds = 0.0;
        double elapsedSeconds = 0.0;
    };

    bool updated_ = false;
    std::int64_t lastCallbackTime_ = 0;
    double cached_ = 0.0;
    std::int32_t skipCount_ = kSkipBlocks;
    Pair pairs_[kRingSize] = {};
    std::atomic<double> sumNominal_{0.0};
    std::atomic<double> sumElapsed_{0.0};
    std::int32_t pairIndex_ = 0;
    bool pairsFull_ = false;
    double ratios_[kRingSize] = {};
    std::atomic<double> ratioSum_{0.0};
    std::int32_t ratioIndex_ = 0;
    bool ratiosFull_ = false;
};
