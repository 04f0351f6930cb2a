#include "runtime/log_tracer.h"

#include <algorithm>

namespace QuendrixLogger {

LogTracer::LogTracer(const platform::Clock& clock)
    : clock_(&clock), ring_(std::make_unique<LogRecord[]>(kRingSize)) {}

void LogTracer::write(const LogRecord& record) {
    if (record.level == kTrace) {
        ring_[head_] = record;
        head_ = (head_ + 1) % kRingSize;
        count_ = std::min(count_ + 1, kRingSize);
        return;
    }

    // The problem line comes first, then what led up to it.
    dispatch(record);
    if (record.level <= kInfo || count_ == 0) return;

    dispatch(LogRecord(kTraceStartMarker, "", clock_->wallTicks()));
    for (std::int32_t i = 0; i < count_; ++i) dispatch(ring_[(head_ - count_ + i + kRingSize) % kRingSize]);
    count_ = 0;
    dispatch(LogRecord(kTraceEndMarker, "", clock_->wallTicks()));
}

}  // namespace QuendrixLogger
