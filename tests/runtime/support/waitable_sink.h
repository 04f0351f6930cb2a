#pragma once
// A record sink that a test can read and wait on while the code under test
// logs from its own threads: each record's level, its text without the line
// feed, and when it arrived.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/logger.h"

namespace logtest {

struct LogEntry {
    std::int32_t level;
    std::string text;
    std::chrono::steady_clock::time_point at;
};

class WaitableSink : public QuendrixLogger::LogSink {
public:
    void write(const char*, std::size_t) override {}
    void write(const QuendrixLogger::LogRecord& record) override {
        std::string text = record.text;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        {
            std::lock_guard lock(mutex_);
            entries_.push_back({record.level, std::move(text), std::chrono::steady_clock::now()});
        }
        changed_.notify_all();
    }
    bool wantsText() const override { return false; }
    void flush() override {}

    std::vector<LogEntry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        return countLocked(text);
    }
    // Waits until `count` lines containing `text` have arrived.
    bool waitFor(std::string_view text, std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return countLocked(text) >= count; });
    }
    // The time the first line containing `text` arrived (steady clock).
    std::chrono::steady_clock::time_point firstAt(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const LogEntry& e : entries_) {
            if (e.text.find(text) != std::string::npos) return e.at;
        }
        return {};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    std::size_t countLocked(std::string_view text) const {
        return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const LogEntry& e) {
            return e.text.find(text) != std::string::npos;
        }));
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LogEntry> entries_;
};

}  // namespace logtest
