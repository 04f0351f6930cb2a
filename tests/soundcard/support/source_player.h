#pragma once
// A player whose output is a known signal: sample n of its fill is
// signal(n), with the output ring reported at a fill the test chooses. It
// stands in for the decoder's player on the sound-card side.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numbers>
#include <vector>

#include "soundcard/support/stand_in_source.h"

namespace sctest {

class SourcePlayer final : public StandInSource {
public:
    using Signal = std::function<float(std::uint64_t)>;

    SourcePlayer(QuendrixInstanceConfig* config, Signal signal) : StandInSource(config), signal_(std::move(signal)) {}

    // The test source of the acceptance checks: a 19 kHz pilot at 0.09 and a
    // 1 kHz tone at -20 dBFS (0.1).
    static float pilotAndTone(std::uint64_t n) {
        const double t = static_cast<double>(n) / 192000.0;
        return static_cast<float>(0.09 * std::sin(2 * std::numbers::pi * 19000.0 * t) +
                                  0.1 * std::sin(2 * std::numbers::pi * 1000.0 * t));
    }

    void setMeasuredSpeed(double speed) { speed_.store(speed); }
    double streamSpeed() const override { return speed_.load(); }

    Timestamp fillOutput(float* block, std::uint32_t count) override {
        const std::uint64_t start = position_.load(std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < count; ++i) block[i] = signal_(start + i);
        position_.store(start + count, std::memory_order_relaxed);
        fills_.fetch_add(1, std::memory_order_relaxed);
        if (recordCounts_) counts_.push_back(count);
        return whole_.load(std::memory_order_relaxed) ? start : kNoTimestamp;
    }
    // Half the ring unless told otherwise.
    std::uint32_t outputRingFill() const override {
        const std::int64_t fill = fill_.load(std::memory_order_relaxed);
        return fill >= 0 ? static_cast<std::uint32_t>(fill) : ring_.length() / 2;
    }

    void setWhole(bool whole) { whole_.store(whole); }
    // Only for single-threaded tests: the count of every fill call.
    void recordCounts() { recordCounts_ = true; }
    const std::vector<std::uint32_t>& counts() const { return counts_; }
    std::uint64_t position() const { return position_.load(); }
    std::uint64_t fills() const { return fills_.load(); }

private:
    Signal signal_;
    std::atomic<double> speed_{1.0};
    std::atomic<std::int64_t> fill_{-1};
    std::atomic<bool> whole_{true};
    std::atomic<std::uint64_t> position_{0};
    std::atomic<std::uint64_t> fills_{0};
    bool recordCounts_ = false;
    std::vector<std::uint32_t> counts_;
};

}  // namespace sctest
