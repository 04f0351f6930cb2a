#pragma once
// Keeps trace records back and writes them only when something goes wrong: the
// latest 512 trace records wait in a ring, every other record passes on at once,
// and a warning or worse is followed by the held records, oldest first, between
// two marker lines. The log file thus shows the history leading up to each
// problem without carrying trace lines the rest of the time.

#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "runtime/logger.h"

namespace QuendrixLogger {

class LogTracer final : public LogSink, public LogSinker {
public:
    static constexpr std::int32_t kRingSize = 512;

    explicit LogTracer(const platform::Clock& clock = platform::systemClock());
    LogTracer(const LogTracer&) = delete;
    LogTracer& operator=(const LogTracer&) = delete;

    void write(const char*, std::size_t) override {}
    void write(const LogRecord& record) override;
    // Whole records: no line is formatted for the tracer itself.
    bool wantsText() const override { return false; }
    void flush() override { flushSinks(); }

    std::int32_t heldRecords() const { return count_; }

private:
    const platform::Clock* clock_;
    std::unique_ptr<LogRecord[]> ring_;
    std::int32_t head_ = 0;
    std::int32_t count_ = 0;
};

}  // namespace QuendrixLogger
