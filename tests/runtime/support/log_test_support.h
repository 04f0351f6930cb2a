/*
 * Log tests nest these helpers in scopes: a folder receives the log files, a capture diverts what
 * is printed, and a gate stalls the thread that delivers records. Those that change something
 * outside themselves undo it in their destructor, so declaration order decides what is undone
 * first. Descriptors and TZ belong to the whole process, so overlapping captures of one
 * descriptor, or overlapping zones, must end in reverse order.
 */
#pragma once
// Helpers for the logging tests: a temporary folder, capture of standard output
// or standard error, a time-zone switch, a blocking sink and local-time ticks.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "runtime/logger.h"

namespace logtest {

// Bytes come back unchanged. A file that cannot be opened gives an empty string, just as an empty
// file does, so a caller can poll without checking first that it exists.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Names of the regular files in a folder, sorted.
inline std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets a test compare lists or take the last name.
    std::sort(names.begin(), names.end());
    return names;
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qx-log-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so path_ can be set only
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        // The overload with an error code reports a failed removal without throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still used it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Sends a file descriptor (1 or 2) and its stdio stream into a temporary file until finish().
class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd) {
        // Text buffered before the capture must go to the old target, or it would appear in the
        // captured text.
        flushStream();
        saved_ = ::dup(fd_);
        std::FILE* tmp = std::tmpfile();
        if (tmp == nullptr || saved_ < 0) std::abort();
        file_ = tmp;
        ::dup2(::fileno(file_), fd_);
    }
    ~FdCapture() { finish(); }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // What has arrived so far, while the capture goes on.
    std::string peek() const {
        // After finish() the file is closed and the kept text is the answer.
        if (file_ == nullptr) return text_;
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        // dup2 makes both descriptors share one file offset. pread takes its own offset and leaves
        // the shared one alone, so writers carry on at the end. Text still in the stdio buffer is
        // not seen here.
        while ((n = ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    // A second call returns the same text, which lets the destructor call it unconditionally.
    std::string finish() {
        if (file_ == nullptr) return text_;
        // This must come before the descriptor is restored, or the last buffered text would go to
        // the real output.
        flushStream();
        ::dup2(saved_, fd_);
        ::close(saved_);
        // The shared offset stands where the last write ended, so reading has to start with a
        // rewind.
        std::fseek(file_, 0, SEEK_SET);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    void flushStream() { std::fflush(fd_ == 1 ? stdout : stderr); }

    int fd_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::string text_;
};

// Sets TZ for the test's lifetime (local-time conversions read it through tzset).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The value is copied because setenv may invalidate the pointer; an empty optional means
        // TZ was not set at all.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

inline constexpr std::int64_t ticksOfSeconds(std::int64_t seconds) { return seconds * platform::kTicksPerSecond; }

// A record sink that holds the consumer inside write() until opened: a sink that blocks.
class GateSink : public QuendrixLogger::LogSink {
public:
    void write(const char*, std::size_t) override {}
    void write(const QuendrixLogger::LogRecord& record) override {
        std::unique_lock<std::mutex> lock(mutex_);
        texts_.emplace_back(record.text);
        entered_ = true;
        changed_.notify_all();
        // Waiting releases the mutex, so texts() already shows the held record. Once the gate is
        // open, later records pass without stopping.
        changed_.wait(lock, [this] { return open_; });
    }
    bool wantsText() const override { return false; }
    void flush() override {}

    // Returns false if no record arrived within the limit; once one has entered, it stays true.
    bool waitUntilEntered(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return entered_; });
    }
    // The wait in write() has no time limit, so a test must call this before it joins the writing
    // thread.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
    std::vector<std::string> texts_;
};

}  // namespace logtest
