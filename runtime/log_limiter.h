#pragma once
// At most one line a second for each text that datagrams from outside can
// trigger: a stray sender must not write a log line or a status message per
// datagram. A flood that lasts backs off to once a minute (repeat_back_off.h).
// The next line of a text that goes through tells how many of it were left out
// since the last one ("... (12 repeats left out)"); a status message goes
// through unchanged, its repeats simply dropped. A status message never backs
// off: the message list counts it up on one line, and a line that other
// messages pushed out of the list must be back within a second.
//
// A limiter belongs to one thread: it takes no lock. Texts are told apart by
// the address of their format string, so every call site counts on its own.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "platform/clock.h"
#include "runtime/logger.h"
#include "runtime/repeat_back_off.h"
#include "runtime/status_messages.h"

class LogLimiter {
public:
    static constexpr std::int64_t kIntervalNs = RepeatBackOff::kIntervalNs;
    static constexpr std::size_t kTexts = 48;

    // How often a text goes out: once a second, backing off to once a minute
    // while a flood lasts; or once a minute from the first (a standing condition).
    enum Pace : std::uint8_t { kBackingOff, kOnceAMinute };

    explicit LogLimiter(const platform::SteadyClock& clock, Pace pace = kBackingOff) : clock_(clock), pace_(pace) {}
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Logs unless a line of this format went out less than a second ago;
    // true when it went out.
    template <typename... Args>
    bool log(QuendrixLogger::Logger& logger, std::int32_t level, fmt::format_string<Args...> format,
             Args&&... args) {
        std::uint32_t leftOut = 0;
        if (!admit(static_cast<fmt::string_view>(format).data(), kLine, leftOut)) return false;
        if (leftOut == 0) {
            logger.log(level, format, std::forward<Args>(args)...);
            return true;
        }
        char text[QuendrixLogger::kLineCapacity] = {};
        std::size_t n = 0;
        try {
            n = fmt::format_to_n(text, sizeof text - 1, format, std::forward<Args>(args)...).size;
        } catch (...) {
            n = 0;  // a text that cannot be formatted is logged empty, as the logger does
        }
        logger.log(level, "{} ({} repeats left out)", std::string_view(text, std::min(n, sizeof text - 1)), leftOut);
        return true;
    }
    template <typename... Args>
    bool warning(QuendrixLogger::Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
        return log(logger, QuendrixLogger::kWarning, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    bool error(QuendrixLogger::Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
        return log(logger, QuendrixLogger::kError, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    bool critical(QuendrixLogger::Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
        return log(logger, QuendrixLogger::kCritical, format, std::forward<Args>(args)...);
    }

    // Posts unless a message of this format was posted less than a second ago.
    template <typename... Args>
    bool post(StatusMessageRing& ring, std::int32_t type, fmt::format_string<Args...> format, Args&&... args) {
        std::uint32_t leftOut = 0;
        if (!admit(static_cast<fmt::string_view>(format).data(), kMessage, leftOut)) return false;
        postStatusMessage(ring, type, format, std::forward<Args>(args)...);
        return true;
    }

    // A log line and a status message of the same text are limited apart.
    enum Kind : std::uint8_t { kLine, kMessage };

    // Whether a report of `kind` keyed `key` may go out now; `leftOut`
    // receives how many were held back since the last one. A key beyond the
    // table always passes: a report is never lost for want of room.
    bool admit(const void* key, Kind kind, std::uint32_t& leftOut) {
        leftOut = 0;
        Entry* entry = std::find_if(entries_.begin(), entries_.begin() + used_,
                                    [key, kind](const Entry& e) { return e.key == key && e.kind == kind; });
        if (entry == entries_.begin() + used_) {
            if (used_ == kTexts) return true;
            *entry = Entry{key, kind, RepeatBackOff(pace_ == kOnceAMinute, kind == kLine)};
            ++used_;
        }
        return entry->backOff.admit(clock_.nanoseconds(), leftOut);
    }

private:
    struct Entry {
        const void* key = nullptr;
        Kind kind = kLine;
        RepeatBackOff backOff;
    };

    const platform::SteadyClock& clock_;
    Pace pace_;
    std::array<Entry, kTexts> entries_{};
    std::size_t used_ = 0;
};

