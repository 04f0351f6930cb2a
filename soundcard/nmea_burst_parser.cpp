#include "soundcard/nmea_burst_parser.h"

#include <cmath>
#include <cstring>

#include "runtime/logger.h"

namespace {

// The headers of the time-carrying sentences; the index is what a burst
// remembers of the header it captured first.
constexpr const char* kSentenceHeaders[] = {
    "$GNGGA", "$GNRMC", "$GNZDA", "$GPGGA", "$GPRMC", "$GPZDA",
    "$GLGGA", "$GLRMC", "$GLZDA", "$GAGGA", "$GARMC", "$GAZDA",
};
constexpr int kHeaderCount = static_cast<int>(sizeof kSentenceHeaders / sizeof kSentenceHeaders[0]);

}  // namespace

void NmeaStampHistory::write(int slot, std::uint32_t second, double time) {
    Entry& entry = entries_[slot];
    const std::uint32_t sequence = entry.sequence.load(std::memory_order_relaxed);
    // Release on each field keeps the odd sequence ahead of it; acquire on the
    // reader's side keeps its second look at the sequence behind the fields.
    entry.sequence.store(sequence + 1, std::memory_order_relaxed);
    entry.second.store(second, std::memory_order_release);
    entry.time.store(time, std::memory_order_release);
    entry.sequence.store(sequence + 2, std::memory_order_release);
}

bool NmeaStampHistory::read(int slot, std::uint32_t& second, double& time) const {
    const Entry& entry = entries_[slot];
    const std::uint32_t before = entry.sequence.load(std::memory_order_acquire);
    if (before == 0 || (before & 1U) != 0) return false;
    second = entry.second.load(std::memory_order_acquire);
    time = entry.time.load(std::memory_order_acquire);
    return entry.sequence.load(std::memory_order_relaxed) == before;
}

NmeaBurstParser::NmeaBurstParser(QuendrixLogger::Logger* logger) : logger_(logger) {}

void NmeaBurstParser::resetTiming() {
    resync_ = true;
    secondLength_.set(1.0, 1.0, 5);
    smoothedSecondLength_.set(0.0, 0.0, 5);
    deviation_.set(1.0, 0.0, 10);
    lastSecond_ = 0;
}

void NmeaBurstParser::resetRecogniser() {
    inHeader_ = false;
    headerLength_ = 0;
    captureSlot_ = -1;
    captureLength_ = 0;
    burstHasHeader_ = false;
    burstHeader_ = -1;
    historySlot_ = 0;
    lastDollarNs_ = 0;
}

void NmeaBurstParser::feed(const char* bytes, std::size_t count, std::int64_t nowNs) {
    for (std::size_t i = 0; i < count; ++i) onByte(bytes[i], nowNs);
}

void NmeaBurstParser::onByte(char c, std::int64_t nowNs) {
    if (inHeader_) {
        header_[headerLength_++] = c;
    } else if (c == '$') {
        sentenceStart(nowNs);
        return;
    }
    if (captureSlot_ >= 0) {
        // A sentence too long for the capture keeps overwriting its last character.
        capture_[captureLength_] = c;
        if (captureLength_ < kCaptureSize - 1) ++captureLength_;
    }
    if (inHeader_ && headerLength_ == 6) {
        for (int index = 0; index < kHeaderCount; ++index) {
            if (std::memcmp(header_, kSentenceHeaders[index], 6) != 0) continue;
            if (!burstHasHeader_ || burstHeader_ == index) {
                captureSlot_ = index;
                burstHeader_ = index;
                burstHasHeader_ = true;
            }
            break;
        }
        inHeader_ = false;
        headerLength_ = 0;
    }
}

void NmeaBurstParser::sentenceStart(std::int64_t nowNs) {
    if (nowNs - lastDollarNs_ > kBurstGapNs) {
        burstTimeNs_ = nowNs;
        burstHasHeader_ = false;
    }
    lastDollarNs_ = nowNs;
    if (captureLength_ > 0) processCapture(nowNs);
    inHeader_ = true;
    header_[0] = '$';
    headerLength_ = 1;
    captureSlot_ = -1;
    captureLength_ = 0;
}

void NmeaBurstParser::processCapture(std::int64_t nowNs) {
    // Only what this sentence delivered counts: the time field runs from the
    // character after the header's comma to the first non-digit, which must lie
    // inside the capture. A sentence cut short before its time field ended
    // (the receiver restarted, a byte was lost) is dropped rather than read
    // with characters of an earlier sentence; its burst still times the filter.
    std::uint64_t v = 0;
    std::size_t i = 1;
    for (; i < captureLength_ && capture_[i] >= '0' && capture_[i] <= '9'; ++i) {
        if (v < 100'000'000'000ULL) v = v * 10 + static_cast<std::uint64_t>(capture_[i] - '0');
    }
    if (i >= captureLength_) {
        updateTiming(nowNs, -1);
        return;
    }
    const auto second = static_cast<std::uint32_t>(((v / 10'000) * 3'600 + ((v / 100) % 100) * 60 + v % 100) %
                                                   kSecondsPerDay);
    // The seconds the receiver counted since the last sentence, when known.
    const std::int32_t counted =
        lastSecond_ != 0 ? static_cast<std::int32_t>((second + kSecondsPerDay - lastSecond_) % kSecondsPerDay) : -1;
    updateTiming(nowNs, counted);
    if (lastSecond_ != 0 && counted != 1) {
        // Said where it matters: the pulse count judges the second it brings.
        if (logger_ != nullptr) {
            logger_->log(QuendrixLogger::kDebug, "Unexpected GPS timestamp received, previous {}, new {}",
                         lastSecond_, second);
        }
        resync_ = true;
    }
    lastSecond_ = second;
    stamps_.write(historySlot_, second, averagedBurstTime_);
    historySlot_ = (historySlot_ + 1) % NmeaStampHistory::kSlots;
    published_.exchange(second, std::memory_order_release);
    publishedCount_.fetch_add(1, std::memory_order_relaxed);
}

void NmeaBurstParser::updateTiming(std::int64_t nowNs, std::int32_t counted) {
    const double d = static_cast<double>(burstTimeNs_ - previousBurstTimeNs_) / 1e9;
    if (d > 0.5 && d < 1.5) {
        secondLength_.update(d);
        smoothedSecondLength_.update(secondLength_.value());
    } else if (!resync_ && logger_ != nullptr) {
        // Bursts that did not come leave a gap of as many seconds as the
        // receiver counted meanwhile (the reader says when they stop); only a
        // gap that disagrees with that count is the clock's doing. Without a
        // count one second is expected.
        const double difference = d - static_cast<double>(counted >= 0 ? counted : 1);
        if (!(std::fabs(difference) < 0.5)) {
            logger_->log(QuendrixLogger::kWarning,
                         "System time offset detected, time difference is {} in NMEA time reader", difference);
        }
    }
    previousBurstTimeNs_ = burstTimeNs_;
    const double length = smoothedSecondLength_.value();
    if (length <= 0.0) return;
    if (resync_) {
        resync_ = false;
        predictedBurstTime_ = static_cast<double>(nowNs) / 1e9 - length;
    }
    const double predicted = predictedBurstTime_ + length;
    const double error = static_cast<double>(burstTimeNs_) / 1e9 - predicted;
    averagedBurstTime_ = predicted + deviation_.value();
    deviation_.update(error);
    predictedBurstTime_ = predicted;
}
