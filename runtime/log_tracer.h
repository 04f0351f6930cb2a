#pragma once
// Keeps trace records back and writes them only when something goes wrong: the
// latest 512 trace records wait in a ring, every other record passes on at once,
// and a warning or worse is followed by the held records, oldest first, between
// two marker lines. The log file thus shows the history leading up to each
// problem without carrying trace lines the rest of the time.
//
// Problems that keep coming back must not fill the file with histories: all
// causes (a problem text with its numbers left out) share one budget of one
// whole dump every ten minutes, which holds a day's log to a few megabytes
// even with a problem every minute. The first problem of a cause still
// brings its history: the whole ring when the budget's dump is due, else the
// latest 32 records held.
// The opening marker of a dump tells how many problems found their dump left
// out since the last one. A dump empties the ring, so no trace line is
// written twice.

#include <array>
#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "runtime/logger.h"

namespace QuendrixLogger {

class LogTracer final : public LogSink, public LogSinker {
public:
    static constexpr std::int32_t kRingSize = 512;
    static constexpr std::int64_t kDumpIntervalTicks = 600 * platform::kTicksPerSecond;
    // The history of a cause's first problem between the budget's dumps.
    static constexpr std::int32_t kFirstOfCauseRecords = 32;
    // Causes remembered as seen; beyond that the one seen longest ago is forgotten.
    static constexpr std::size_t kCauses = 256;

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
        std::int64_t lastSeenTicks = 0;
        bool used = false;
    };
    // How many of the held records (the latest) follow a problem now: all
    // when the budget's dump is due, the latest few for the first of its
    // cause, else none.
    std::int32_t recordsDue(bool firstOfItsCause);
    // Records the cause as seen; true when it had not been.
    bool firstOfCause(std::uint64_t key, std::int64_t now);

    const platform::Clock* clock_;
    std::unique_ptr<LogRecord[]> ring_;
    std::int32_t head_ = 0;
    std::int32_t count_ = 0;
    std::array<Cause, kCauses> causes_{};
    bool dumped_ = false;
    std::int64_t lastDumpTicks_ = 0;
    std::uint32_t dumpsLeftOut_ = 0;
};

}  // namespace QuendrixLogger
