#pragma once
// Capture of what a logger hands its sinks, for the tests of runtime/ and of
// every folder above it: a recording sink that a test can read and wait on
// while the code under test logs from its own threads, a logger of its own
// with such a sink, and a wait for the logger to catch up.
//
// Thread contract: the sink is written by the logger's consumer thread and read
// by the test thread at any time; every member takes the sink's lock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/logger.h"

namespace qxtest {

// One record as a test reads it: its level, its text without the line feed,
// and when it reached the sink (steady clock).
struct LogEntry {
    std::int32_t level = 0;
    std::string text;
    std::chrono::steady_clock::time_point at{};

    // Entries match on level and text: the arrival time is for timing checks alone.
    bool operator==(const LogEntry& other) const { return level == other.level && text == other.text; }
};

inline std::ostream& operator<<(std::ostream& out, const LogEntry& e) { return out << e.level << ": " << e.text; }

// Lines of `log` whose text is `text`.
inline int countLines(const std::vector<LogEntry>& log, const std::string& text) {
    int n = 0;
    for (const LogEntry& e : log) n += e.text == text ? 1 : 0;
    return n;
}

inline bool hasLine(const std::vector<LogEntry>& log, int level, const std::string& text) {
    for (const LogEntry& e : log) {
        if (e.level == level && e.text == text) return true;
    }
    return false;
}

// Keeps what the logger hands it: whole records (and an entry for each), or
// with `text` the formatted lines instead; `min` is the sink's lowest level.
class RecordingSink : public QuendrixLogger::LogSink {
public:
    explicit RecordingSink(bool text = false, std::int32_t min = 0) : text_(text) { minLevel = min; }

    void write(const char* text, std::size_t length) override {
        {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text, length);
        }
        changed_.notify_all();
    }
    void write(const QuendrixLogger::LogRecord& record) override {
        std::string text = record.text;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
            entries_.push_back({record.level, std::move(text), std::chrono::steady_clock::now()});
        }
        changed_.notify_all();
    }
    bool wantsText() const override { return text_; }
    void flush() override {}

    // The formatted lines, each with its line feed.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The records as handed over, their texts with the line feed.
    std::vector<QuendrixLogger::LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<LogEntry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& e : entries()) out.push_back(std::move(e.text));
        return out;
    }
    // Lines and records taken so far.
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return lines_.size() + records_.size();
    }
    // Records whose text contains `text`.
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        return countLocked(text);
    }
    // Waits until `count` records containing `text` have arrived.
    bool waitFor(std::string_view text, std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return countLocked(text) >= count; });
    }
    // Waits until a record whose text is exactly `text` has arrived.
    bool waitForLine(std::string_view text, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::any_of(entries_.begin(), entries_.end(), [&](const LogEntry& e) { return e.text == text; });
        });
    }
    // When the first record containing `text` arrived.
    std::chrono::steady_clock::time_point firstAt(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const LogEntry& e : entries_) {
            if (e.text.find(text) != std::string::npos) return e.at;
        }
        return {};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        records_.clear();
        entries_.clear();
    }

private:
    std::size_t countLocked(std::string_view text) const {
        return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const LogEntry& e) {
            return e.text.find(text) != std::string::npos;
        }));
    }

    bool text_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<QuendrixLogger::LogRecord> records_;
    std::vector<LogEntry> entries_;
};

// Marks "-- settled N --" that settle() logs; a test that reads whole logs
// leaves them out with isSettleMark.
inline constexpr std::string_view kSettleMark = "-- settled ";

inline bool isSettleMark(std::string_view text) { return text.rfind(kSettleMark, 0) == 0; }

// Waits until `logger` has handed `sink` everything logged so far, so that the
// lines of the next step cannot be lost to a queue still full of earlier ones.
// A flooded queue may refuse the mark itself: then it tries again.
inline bool settle(QuendrixLogger::Logger& logger, RecordingSink& sink) {
    static std::atomic<int> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string mark = std::string(kSettleMark) + std::to_string(counter++) + " --";
        logger.log(QuendrixLogger::kDebug, "{}", mark);
        if (sink.waitForLine(mark, std::chrono::milliseconds(300))) return true;
    }
    return false;
}

// A logger of the test's own whose records land in a RecordingSink; with
// `Delivery::kInPlace` it hands them over on the logging thread, with no thread
// of its own.
class CapturedLog {
public:
    explicit CapturedLog(QuendrixLogger::Delivery delivery = QuendrixLogger::Delivery::kConsumerThread)
        : logger(delivery), sink(std::make_shared<RecordingSink>()) {
        logger.addSink(sink);
        logger.enable();
    }
    ~CapturedLog() { logger.shutdown(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Stops the logger once everything logged so far has reached the sink.
    std::vector<LogEntry> drain() {
        logger.shutdown();
        return sink->entries();
    }
    std::vector<std::string> drainTexts() {
        logger.shutdown();
        return sink->texts();
    }
    // The texts that have reached the sink so far; the logger goes on.
    std::vector<std::string> textsSoFar() const { return sink->texts(); }
    bool hasLogged(const std::string& text) const {
        const auto texts = textsSoFar();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // Every text logged so far, once the logger has caught up with it, without
    // the marks of settle(); the logger goes on.
    std::vector<std::string> settledTexts() {
        settle(logger, *sink);
        std::vector<std::string> out;
        for (auto& text : sink->texts()) {
            if (!isSettleMark(text)) out.push_back(std::move(text));
        }
        return out;
    }

    QuendrixLogger::Logger logger;
    std::shared_ptr<RecordingSink> sink;
};

}  // namespace qxtest
