#pragma once
// The heart of the NMEA time reader: it takes the bytes a GPS receiver sends,
// each read with the steady-clock time it arrived, groups the sentences into
// the receiver's once-per-second bursts (a gap of more than 0.15 s between two
// "$" starts a burst), captures the first time-carrying sentence of each burst
// (GGA, RMC or ZDA of a GPS, GLONASS, Galileo or combined receiver), reads the
// UTC time of day from it, and publishes the second of day with a smoothed
// steady-clock time of its burst.
//
// A captured sentence is processed when the next "$" arrives, after that "$"
// has updated the burst time: a receiver that sends a single sentence a second
// gets each second tied to the next burst's time.
//
// What it publishes is read by the sound-card callback thread: the second of
// day (released by an exchange after its stamp) and the last four stamps,
// each behind a sequence word so a reader never takes half of one.
//
// One writer thread (the reader's); the published values are lock-free.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace QuendrixLogger {
class Logger;
}

// An exponentially weighted mean with a warm-up: the first `warmup` updates
// are ignored.
struct NmeaBurstAverage {
    double decay = 0.0;
    double gain = 0.0;
    double weight = 0.0;
    double sum = 0.0;
    std::int32_t warmup = 0;

    void set(double newWeight, double newSum, std::int32_t newWarmup) {
        weight = newWeight;
        sum = newSum;
        warmup = newWarmup;
    }
    void update(double x) {
        if (warmup > 0) {
            --warmup;
            return;
        }
        weight = weight * decay + gain;
        sum = sum * decay + x * gain;
    }
    double value() const { return weight > 0.0 ? sum / weight : 0.0; }
};

// The last four published seconds with the smoothed times of their bursts.
class NmeaStampHistory {
public:
    static constexpr int kSlots = 4;

    void write(int slot, std::uint32_t second, double time);
    // False when the slot is being written at this moment (or never was).
    bool read(int slot, std::uint32_t& second, double& time) const;

private:
    struct Entry {
        std::atomic<std::uint32_t> sequence{0};  // odd while written
        std::atomic<std::uint32_t> second{0};
        std::atomic<double> time{0.0};
    };
    Entry entries_[kSlots];
};

class NmeaBurstParser {
public:
    static constexpr std::size_t kCaptureSize = 64;
    static constexpr std::int64_t kBurstGapNs = 150'000'000;
    static constexpr std::uint32_t kSecondsPerDay = 86'400;

    explicit NmeaBurstParser(QuendrixLogger::Logger* logger);
    NmeaBurstParser(const NmeaBurstParser&) = delete;
    NmeaBurstParser& operator=(const NmeaBurstParser&) = delete;

    // Before each opening of the device: the timing filter warms up again and
    // the check of consecutive seconds starts afresh. What was published stays.
    void resetTiming();
    // When the reader thread starts: no sentence, no burst, history slot 0.
    void resetRecogniser();
    // Bytes of one read, which returned at `nowNs` (steady clock).
    void feed(const char* bytes, std::size_t count, std::int64_t nowNs);

    // The latest second of day (0 until one arrived); acquire, so the stamp
    // written before it is complete.
    std::uint32_t latestSecond() const { return published_.load(std::memory_order_acquire); }
    const NmeaStampHistory& stamps() const { return stamps_; }
    // How many seconds were published (for tests and diagnostics).
    std::uint64_t publishedCount() const { return publishedCount_.load(std::memory_order_relaxed); }
    double smoothedSecondLength() const { return smoothedSecondLength_.value(); }

private:
    void onByte(char c, std::int64_t nowNs);
    void sentenceStart(std::int64_t nowNs);
    void processCapture(std::int64_t nowNs);
    // `counted`: seconds the receiver counted since the last sentence, -1 when unknown.
    void updateTiming(std::int64_t nowNs, std::int32_t counted);

    QuendrixLogger::Logger* const logger_;
    NmeaBurstAverage secondLength_{0.999, 0.001};
    NmeaBurstAverage smoothedSecondLength_{0.9999, 0.0001};
    NmeaBurstAverage deviation_{0.999, 0.001};
    bool resync_ = true;
    std::atomic<std::uint32_t> published_{0};
    std::atomic<std::uint64_t> publishedCount_{0};
    NmeaStampHistory stamps_;
    int historySlot_ = 0;
    std::uint32_t lastSecond_ = 0;

    // Recogniser.
    bool inHeader_ = false;
    char header_[6] = {};
    int headerLength_ = 0;
    int captureSlot_ = -1;
    char capture_[kCaptureSize] = {};
    std::size_t captureLength_ = 0;
    bool burstHasHeader_ = false;
    int burstHeader_ = -1;
    std::int64_t lastDollarNs_ = 0;

    // Timing filter, in steady-clock nanoseconds and seconds.
    std::int64_t burstTimeNs_ = 0;
    std::int64_t previousBurstTimeNs_ = 0;
    double averagedBurstTime_ = 0.0;
    double predictedBurstTime_ = 0.0;
};
