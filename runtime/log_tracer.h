#pragma once
// Keeps trace records back and writes them only when something goes wrong: the
// latest 512 trace records wait in a ring, every other record passes on at once,
// and a warning or worse is followed by the held records, oldest first, between
// two marker lines. The log file thus shows the history leading up to each
// problem without carrying trace lines the rest of the time.
//
// A problem that keeps coming back must not fill the file with the same
// history: the held records are written at most once a minute for each cause
// (a problem text with its numbers left out), and the opening marker of the
// next dump for that cause tells how many were left out in between.

#include <array>
#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "runtime/logger.h"

namespace QuendrixLogger {

class LogTracer final : public LogSink, public LogSinker {
public:
    static constexpr std::int32_t kRingSize = 512;
    static constexpr std::int64_t kDumpIntervalTicks = 60 * platform::kTicksPerSecond;
    static constexpr std::size_t kCauses = 64;

    explicit LogTracer(const platform::Clock& clock = platform::systemClock());
    LogTracer(const LogTracer&) = delete;
    LogTracer& operator=(const LogTracer&) = delete;

    void write(const char*, std::size_t) override {}
    void write(const LogRecord& record) override;
    // Whole records: no line is formatted for the tracer itself.
    bool wantsText() const override { return false; }
    void flush() override { flushSinks(); }

    std::int32_t heldRecords() const { return count_; }

    // The cause of a problem text: the text without its numbers and without
    // the note a log limiter adds about repeats it left out.
    static std::uint64_t causeOf(const char* text) noexcept;

private:
    struct Cause {
        std::uint64_t key = 0;
        std::int64_t lastDumpTicks = 0;
        std::uint32_t leftOut = 0;
        bool used = false;
    };
    // Whether the held records may follow this problem now; `leftOut`
    // receives how many dumps of its cause were left out since the last one.
    bool dumpDue(const LogRecord& record, std::uint32_t& leftOut);

    const platform::Clock* clock_;
    std::unique_ptr<LogRecord[]> ring_;
    std::int32_t head_ = 0;
    std::int32_t count_ = 0;
    std::array<Cause, kCauses> causes_{};
};

}  // namespace QuendrixLogger
