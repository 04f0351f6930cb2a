#pragma once
// Asynchronous logging. A log call formats its text on the caller's stack and
// pushes a record into a lock-free queue; it never blocks and never waits for
// output. One consumer thread per logger hands the records to the sinks.

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "runtime/repeat_back_off.h"

namespace QuendrixLogger {

enum Level : std::int32_t {
    kDebug = 0,
    kTrace = 1,
    kInfo = 2,
    kWarning = 3,
    kError = 4,
    kCritical = 5,
    kShutdownMarker = 6,
    kTraceStartMarker = 7,
    kTraceEndMarker = 8,
};

inline constexpr std::size_t kTextCapacity = 513;  // 511 characters, the last a line feed, and a zero
inline constexpr std::size_t kMaxTextLength = 510; // characters kept before the added line feed
inline constexpr std::size_t kLineCapacity = 512;

struct LogRecord {
    std::int32_t level = 0;
    char text[kTextCapacity] = {};
    std::int64_t timestamp = platform::wallTicks100ns();

    LogRecord() = default;
    // Copies `txt` up to its terminator, at most 512 characters.
    LogRecord(std::int32_t lvl, const char* txt, std::int64_t ticks) noexcept;
};

// The lock-free queue copies records byte for byte and never runs a destructor.
static_assert(std::is_trivially_copyable_v<LogRecord>);
static_assert(std::is_trivially_destructible_v<LogRecord>);

// Name of a level as it appears in a line; levels outside 0..8 have an empty name.
const char* levelName(std::int32_t level) noexcept;

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const char* text, std::size_t length) = 0;
    virtual void write(const LogRecord& record) = 0;
    virtual bool wantsText() const = 0;
    virtual void flush() = 0;

    std::int32_t minLevel = 0;
};

// Owner of a sink list; dispatch formats a record at most once for all text sinks.
class LogSinker {
public:
    virtual ~LogSinker() = default;
    // Only while the chain is built, before records flow.
    void addSink(std::shared_ptr<LogSink> sink);
    void dispatch(const LogRecord& record);
    // Asks every sink to push what it holds to its output.
    void flushSinks();
    // Formats into `line_`: "date time.ms level: text", ending in one line feed,
    // at most 511 characters; `length` receives the number of characters.
    const char* formatLine(const LogRecord& record, std::size_t& length) noexcept;

protected:
    std::vector<std::shared_ptr<LogSink>> sinks_;
    char line_[kLineCapacity] = {};
};

// The lock-free record queue (runtime/log_queue.h).
class LogQueue;

// Ends the formatted text in `buffer` (whose full, uncut length is `fullLength`)
// with one added line feed: at most 510 characters are kept before it.
void terminateText(char (&buffer)[kLineCapacity], std::size_t fullLength) noexcept;

// How records reach the sinks: through the queue and the logger's consumer
// thread (the program's way), or handed to them at once on the logging thread,
// under a lock, with no thread of the logger's own (for code checked on one
// thread alone).
enum class Delivery { kConsumerThread, kInPlace };

class Logger : public LogSinker {
public:
    explicit Logger(Delivery delivery = Delivery::kConsumerThread);
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <typename... Args>
    void log(std::int32_t level, fmt::format_string<Args...> format, Args&&... args) noexcept {
        logAs(OnFullQueue::kDrop, level, format, std::forward<Args>(args)...);
    }
    // For the few lines a user must always find (the ports, the web address,
    // the settings file and log folder at start): a full queue is waited on,
    // up to kRoomWait, rather than losing the line. Only on threads that may
    // wait that long, never on the audio or decoding paths.
    template <typename... Args>
    void logWaitingForRoom(std::int32_t level, fmt::format_string<Args...> format, Args&&... args) noexcept {
        logAs(OnFullQueue::kWaitForRoom, level, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> format, Args&&... args) noexcept { log(kWarning, format, std::forward<Args>(args)...); }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) noexcept { log(kError, format, std::forward<Args>(args)...); }
    template <typename... Args>
    void critical(fmt::format_string<Args...> format, Args&&... args) noexcept { log(kCritical, format, std::forward<Args>(args)...); }

    // Switched on by the logging set-up once the sinks are attached.
    void enable() { enabled_.store(true, std::memory_order_release); }
    bool enabled() const { return enabled_.load(std::memory_order_acquire); }
    // True once the consumer thread has ended (in place: once shut down).
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    // Records refused by the full queue and not yet reported by a
    // "N log lines dropped" line.
    std::uint64_t droppedRecords() const { return dropped_.load(std::memory_order_relaxed); }

    // Disables log calls and stops the consumer: it dispatches what was queued
    // before the stop and ends. Waits up to 2 s; a consumer still held by a
    // blocking sink after that is joined by the destructor, so it never outlives
    // the logger.
    void shutdown();

    // How long logWaitingForRoom waits for the queue to take its line.
    static constexpr std::chrono::milliseconds kRoomWait{2000};

private:
    enum class OnFullQueue { kDrop, kWaitForRoom };
    template <typename... Args>
    void logAs(OnFullQueue onFull, std::int32_t level, fmt::format_string<Args...> format, Args&&... args) noexcept {
        if (!enabled_.load(std::memory_order_acquire)) return;
        char buffer[kLineCapacity] = {};
        std::size_t full = 0;
        try {
            full = fmt::format_to_n(buffer, kLineCapacity, format, std::forward<Args>(args)...).size;
        } catch (...) {
            // A log call never throws: a text that cannot be formatted is logged empty.
            std::memset(buffer, 0, sizeof buffer);
            full = 0;
        }
        terminateText(buffer, full);
        enqueue(level, buffer, onFull);
    }
    void enqueue(std::int32_t level, const char* text, OnFullQueue onFull) noexcept;
    void run();
    void markStopped();
    // On the consumer thread: a warning with the number of records the full
    // queue refused, at most once a second (once a minute while the queue
    // keeps overflowing) unless `now` is set. It takes the time of the record
    // taken before it, so the file runs on in order while older records are still queued.
    void reportDropped(bool now);

    std::atomic<bool> enabled_{false};
    std::atomic<bool> stopped_{false};
    // Set by shutdown besides queuing the stop record, which a full queue may refuse.
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::uint64_t> dropped_{0};
    RepeatBackOff dropReports_;
    std::int64_t lastTakenTimestamp_ = 0;  // consumer thread only
    const Delivery delivery_;
    std::mutex inPlaceMutex_;  // in place: one record at a time through the sinks
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    // Allocated once with the logger, so a log call never allocates (none in place).
    std::unique_ptr<LogQueue> queue_;
    std::thread thread_;
};

}  // namespace QuendrixLogger
