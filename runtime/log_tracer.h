#pragma once
// Keeps trace records back and writes them only when something goes wrong: the
// latest 512 trace records wait in a ring, every other record passes on at once,
// and a warning or worse brings the trace records around it into the file, as a
// dump between two marker lines. The log file thus shows what happened around
// each problem without carrying trace lines the rest of the time.
//
// A dump tells its story in the order it happened: the opening marker names the
// problem line it is for ("--------Trace: around \"Buffer empty: ...\""), then
// come the latest 16 records held before it, the problem line itself, and the
// next 16 trace records logged within a second after it, as they come, among
// whatever else is logged meanwhile; the closing marker ends it. From the
// problem line on nothing in the file is older than the line before it.
//
// Problems that keep coming back must not fill the file with dumps: the first
// problem of each cause (a problem text with its numbers left out) that finds
// trace records held brings its dump, and beyond that all causes share one
// dump every ten minutes. The opening
// marker of a dump tells how many problems found their dump left out since the
// last one. A dump empties the ring, so no trace line is written twice; a
// problem that comes while a dump is open is written in it and has none of its own.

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
    // A dump's records before and after its problem, and how long it waits for those after.
    static constexpr std::int32_t kRecordsBefore = 16;
    static constexpr std::int32_t kRecordsAfter = 16;
    static constexpr std::int64_t kAfterTicks = platform::kTicksPerSecond;
    // Causes remembered as seen; beyond that the one seen longest ago is forgotten.
    static constexpr std::size_t kCauses = 256;

    explicit LogTracer(const platform::Clock& clock = platform::systemClock());
    // Closes a dump still open.
    ~LogTracer() override;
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
    // Whether a problem brings a dump now: the budget's when it is due, else
    // the first of its cause.
    bool dumpDue(bool firstOfItsCause);
    // Records the cause as seen; true when it had not been.
    bool firstOfCause(std::uint64_t key, std::int64_t now);
    // The opening marker, the records held before the problem and the problem.
    void openDump(const LogRecord& problem);
    void closeDump();

    const platform::Clock* clock_;
    std::unique_ptr<LogRecord[]> ring_;
    std::int32_t head_ = 0;
    std::int32_t count_ = 0;
    std::array<Cause, kCauses> causes_{};
    bool dumped_ = false;
    std::int64_t lastDumpTicks_ = 0;
    std::uint32_t dumpsLeftOut_ = 0;

    // The dump open after its problem, taking the trace records that follow.
    bool dumpOpen_ = false;
    std::int64_t dumpClosesTicks_ = 0;  // on the tracer's clock
    std::int32_t recordsAfter_ = 0;
    std::int64_t lastWrittenTimestamp_ = 0;  // of the dump's latest record, for the closing marker
};

}  // namespace QuendrixLogger
