#include "runtime/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>

#include "runtime/log_queue.h"

namespace QuendrixLogger {

namespace {

constexpr const char* kLevelNames[] = {
    "   debug", "   trace", "    info", " warning", "   error", "critical",
    "--------Shutdown", "--------Trace", "--------End trace",
};

constexpr auto kIdlePoll = std::chrono::milliseconds(100);
constexpr auto kShutdownWait = std::chrono::milliseconds(2000);
// The queue's capacity: while it never runs dry, lost records are looked at after each such number taken.
constexpr std::size_t kLogQueueCapacity = 256;

}  // namespace

LogRecord::LogRecord(std::int32_t lvl, const char* txt, std::int64_t ticks) noexcept : level(lvl), timestamp(ticks) {
    if (txt != nullptr) std::memcpy(text, txt, strnlen(txt, kTextCapacity - 1));
}

const char* levelName(std::int32_t level) noexcept {
    if (level < 0 || level >= static_cast<std::int32_t>(std::size(kLevelNames))) return "";
    return kLevelNames[level];
}

void terminateText(char (&buffer)[kLineCapacity], std::size_t fullLength) noexcept {
    buffer[std::min(fullLength, kMaxTextLength)] = '\n';
    buffer[std::min(fullLength + 1, kMaxTextLength + 1)] = '\0';
}

void LogSinker::addSink(std::shared_ptr<LogSink> sink) {
    if (sink) sinks_.push_back(std::move(sink));
}

void LogSinker::dispatch(const LogRecord& record) {
    bool formatted = false;
    std::size_t length = 0;
    for (const auto& entry : sinks_) {
        const std::shared_ptr<LogSink> sink = entry;
        if (record.level < sink->minLevel) continue;
        if (sink->wantsText()) {
            if (!formatted) {
                formatLine(record, length);
                formatted = true;
            }
            sink->write(line_, length);
        } else {
            sink->write(record);
        }
    }
}

void LogSinker::flushSinks() {
    for (const auto& sink : sinks_) sink->flush();
}

const char* LogSinker::formatLine(const LogRecord& record, std::size_t& length) noexcept {
    const std::int64_t seconds = record.timestamp / platform::kTicksPerSecond;
    const int milliseconds = static_cast<int>((record.timestamp / 10'000) % 1000);
    const std::tm local = platform::localTime(seconds);
    const fmt::string_view text(record.text, strnlen(record.text, kTextCapacity));

    std::size_t full = 0;
    try {
        full = fmt::format_to_n(line_, kLineCapacity, "{:d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} {}: {}",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, milliseconds, levelName(record.level), text)
                   .size;
    } catch (...) {
        full = 0;
    }
    if (full == 0 || line_[std::min(full - 1, kMaxTextLength)] != '\n') {
        line_[std::min(full, kMaxTextLength)] = '\n';
        ++full;
    }
    line_[std::min(full, kLineCapacity - 1)] = '\0';
    length = std::min(full, kLineCapacity - 1);
    return line_;
}

Logger::Logger(Delivery delivery) : delivery_(delivery) {
    if (delivery_ == Delivery::kInPlace) return;
    queue_ = std::make_unique<LogQueue>();
    thread_ = std::thread(&Logger::run, this);
}

Logger::~Logger() {
    shutdown();
    // A consumer that outlasted shutdown's wait is still inside a sink; the sinks
    // and the queue must outlive it.
    if (thread_.joinable()) thread_.join();
    // Records still queued (behind the stop record, or logged too late) are
    // discarded by the queue's own destruction, without reaching a sink.
}

void Logger::enqueue(std::int32_t level, const char* text, OnFullQueue onFull) noexcept {
    const LogRecord record(level, text, platform::wallTicks100ns());
    if (delivery_ == Delivery::kInPlace) {
        std::lock_guard lock(inPlaceMutex_);
        try {
            dispatch(record);
        } catch (...) {
            // A sink that cannot take the record loses it; the log call goes on.
        }
        return;
    }
    if (queue_->push(record)) return;
    if (onFull == OnFullQueue::kWaitForRoom) {
        // The consumer empties the queue within milliseconds unless a sink blocks.
        const auto giveUp = std::chrono::steady_clock::now() + kRoomWait;
        while (!stopRequested_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (queue_->push(record)) return;
        }
    }
    // A full queue loses the record; the consumer tells how many were lost.
    dropped_.fetch_add(1, std::memory_order_relaxed);
}

void Logger::reportDropped(bool now) {
    if (dropped_.load(std::memory_order_relaxed) == 0) return;
    // The count goes on growing while a report is held back: no need for the back-off's own.
    std::uint32_t reportsLeftOut = 0;
    if (!dropReports_.admit(static_cast<std::int64_t>(platform::steadyNanoseconds()), reportsLeftOut) && !now) return;
    const std::uint64_t count = dropped_.exchange(0, std::memory_order_relaxed);
    if (count == 0) return;
    char text[kLineCapacity] = {};
    const std::size_t full = fmt::format_to_n(text, kLineCapacity, "{} log lines dropped", count).size;
    terminateText(text, full);
    dispatch(LogRecord(kWarning, text, lastTakenTimestamp_ != 0 ? lastTakenTimestamp_ : platform::wallTicks100ns()));
}

void Logger::shutdown() {
    enabled_.store(false, std::memory_order_release);
    if (delivery_ == Delivery::kInPlace) {
        std::lock_guard lock(inPlaceMutex_);
        if (!stopped()) flushSinks();
        stopped_.store(true, std::memory_order_release);
        return;
    }
    queue_->push(LogRecord(kShutdownMarker, "", platform::wallTicks100ns()));
    if (!thread_.joinable()) return;

    std::unique_lock<std::mutex> lock(wakeMutex_);
    stopRequested_.store(true, std::memory_order_release);
    wake_.notify_all();
    wake_.wait_for(lock, kShutdownWait, [this] { return stopped(); });
    const bool done = stopped();
    lock.unlock();
    if (done) thread_.join();
}

void Logger::markStopped() {
    reportDropped(true);
    flushSinks();
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stopped_.store(true, std::memory_order_release);
    wake_.notify_all();
}

void Logger::run() {
    LogRecord record;
    std::size_t sinceDropCheck = 0;
    for (;;) {
        while (queue_->empty()) {
            // The stop record may have been lost to a full queue; the flag stops
            // the consumer anyway once everything queued before it is out.
            if (stopRequested_.load(std::memory_order_acquire)) {
                // The queue was seen empty before the request was: records logged
                // in between, and the stop record itself, are only visible now.
                if (!queue_->empty()) break;
                markStopped();
                return;
            }
            // Lines lost while the queue was full are told once it has room.
            reportDropped(false);
            std::unique_lock<std::mutex> lock(wakeMutex_);
            wake_.wait_for(lock, kIdlePoll, [this] { return stopRequested_.load(std::memory_order_acquire); });
        }
        while (queue_->pop(record)) {
            if (record.level == kShutdownMarker) {
                markStopped();
                return;
            }
            lastTakenTimestamp_ = record.timestamp;
            dispatch(record);
            // A queue that never runs dry still gets its losses told.
            if (++sinceDropCheck == kLogQueueCapacity) {
                sinceDropCheck = 0;
                reportDropped(false);
            }
        }
        reportDropped(false);
        // The queue ran dry: put what was written on disk now, so that a reader
        // sees each line at once and a killed process loses only what was never
        // taken from the queue. Busy bursts flush once at their end.
        flushSinks();
    }
}

}  // namespace QuendrixLogger

#if defined(__SANITIZE_THREAD__)
// Boost.Lockfree's freelist reads the link of a free node with a plain load
// while another producer may already be claiming that node, and writes the link
// of a node it frees with a plain store while a producer may still read it; the
// tagged compare-and-swap that follows throws such a stale read away.
// ThreadSanitizer cannot see that, so this one read and this one write are
// exempted and everything else stays checked.
// The C library's time-zone state is rewritten by mktime (which reads TZ again
// each time) while localtime_r reads it on another thread; both hold the
// library's own time-zone lock, which ThreadSanitizer cannot see either.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::lockfree::detail::tagged_index::get_index\n"
           "race:boost::lockfree::detail::tagged_index::set_index\n"
           "race:tzset_internal\n";
}
#endif
