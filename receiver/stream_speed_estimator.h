#pragma once
// How fast the stream delivers composite samples against the local clock:
// stream seconds per local second, averaged over a very long window so that
// network jitter cancels out. The playout thread feeds one block per decoded
// chunk and asks for the value after every block; the sound-card output that
// follows the stream's clock reads the published result.
//
// A moving average of moving averages: a ring of 65,536 (stream seconds,
// elapsed seconds) pairs gives one ratio over the last 65,536 blocks, and a
// second ring averages the last 65,536 such ratios. With 2040-sample packets
// each ring spans about 696 s, so the first value comes some 23 minutes after a
// reset; until then the result is -1.0.
//
// Only the playout thread calls it. The three sums are atomics all the same,
// so a diagnostic read from another thread never sees half a double.

#include <atomic>
#include <cstdint>
#include <memory>

class StreamSpeedEstimator {
public:
    static constexpr std::int32_t kRingEntries = 65536;
    static constexpr std::int32_t kBlocksSkippedAfterReset = 128;

    StreamSpeedEstimator();
    StreamSpeedEstimator(const StreamSpeedEstimator&) = delete;
    StreamSpeedEstimator& operator=(const StreamSpeedEstimator&) = delete;

    // One block: its length on the stream's timeline, the steady-clock time
    // its packet arrived, and whether it was rebuilt from redundancy (then it
    // has no arrival of its own and counts as on time).
    void addBlock(double streamSeconds, const std::int64_t& arrivalTime, bool recovered);
    // The current estimate, or -1.0 while there is none. Every call after the
    // first ring has filled pushes one ratio, so call it once per addBlock.
    double speed();
    // Starts over: the next 128 blocks only set the arrival reference.
    void reset();

    // Read-outs for diagnostics and tests.
    double streamSecondsSum() const { return streamSum_.load(); }
    double elapsedSecondsSum() const { return elapsedSum_.load(); }

private:
    struct Pair {
        double streamSeconds = 0.0;
        double elapsedSeconds = 0.0;
    };

    std::int64_t previousArrival_ = 0;
    std::int32_t skipCount_ = kBlocksSkippedAfterReset;

    std::unique_ptr<Pair[]> pairs_;
    std::atomic<double> streamSum_{0.0};
    std::atomic<double> elapsedSum_{0.0};
    std::int32_t pairIndex_ = 0;
    bool pairRingFull_ = false;

    std::unique_ptr<double[]> ratios_;
    std::atomic<double> ratioSum_{0.0};
    std::int32_t ratioIndex_ = 0;
    bool ratioRingFull_ = false;
};
