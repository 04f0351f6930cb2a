#include "runtime/log_tracer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace QuendrixLogger {

namespace {
// The note LogLimiter adds, with its number taken out.
constexpr const char kRepeatsNote[] = " ( repeats left out)";
}  // namespace

LogTracer::LogTracer(const platform::Clock& clock)
    : clock_(&clock), ring_(std::make_unique<LogRecord[]>(kRingSize)) {}

std::uint64_t LogTracer::causeOf(const char* text) noexcept {
    // A number is its digits with the signs and separators next to them
    // ("-5", "1.234", "13:05:00"), so that every value of a problem is one cause.
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto joiner = [](char c) { return c == '.' || c == ',' || c == ':' || c == '-' || c == '+'; };
    char stripped[kTextCapacity] = {};
    std::size_t n = 0;
    for (const char* c = text; *c != '\0' && n < kTextCapacity - 1; ++c) {
        if (digit(*c) || *c == '\n') continue;
        if (joiner(*c) && ((c > text && digit(c[-1])) || digit(c[1]))) continue;
        stripped[n++] = *c;
    }
    const std::size_t note = sizeof kRepeatsNote - 1;
    if (n >= note && std::memcmp(stripped + n - note, kRepeatsNote, note) == 0) n -= note;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (std::size_t i = 0; i < n; ++i) {
        hash ^= static_cast<unsigned char>(stripped[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

bool LogTracer::firstOfCause(std::uint64_t key, std::int64_t now) {
    Cause* cause = std::find_if(causes_.begin(), causes_.end(), [key](const Cause& c) { return c.used && c.key == key; });
    if (cause != causes_.end()) {
        cause->lastSeenTicks = now;
        return false;
    }
    // A new cause takes a free entry, or the one seen longest ago.
    cause = std::find_if(causes_.begin(), causes_.end(), [](const Cause& c) { return !c.used; });
    if (cause == causes_.end()) {
        cause = std::min_element(causes_.begin(), causes_.end(), [](const Cause& a, const Cause& b) {
            return a.lastSeenTicks < b.lastSeenTicks;
        });
    }
    *cause = Cause{key, now, true};
    return true;
}

std::int32_t LogTracer::recordsDue(bool firstOfItsCause) {
    const std::int64_t now = clock_->wallTicks();
    // A wall clock set back counts as time gone by.
    if (!dumped_ || now - lastDumpTicks_ >= kDumpIntervalTicks || now < lastDumpTicks_) {
        dumped_ = true;
        lastDumpTicks_ = now;
        return count_;
    }
    if (firstOfItsCause) return std::min(count_, kFirstOfCauseRecords);
    ++dumpsLeftOut_;
    return 0;
}

void LogTracer::write(const LogRecord& record) {
    if (record.level == kTrace) {
        ring_[head_] = record;
        head_ = (head_ + 1) % kRingSize;
        count_ = std::min(count_ + 1, kRingSize);
        return;
    }

    // The problem line comes first, then what led up to it.
    dispatch(record);
    if (record.level <= kInfo) return;
    const bool first = firstOfCause(causeOf(record.text), clock_->wallTicks());
    if (count_ == 0) return;
    // Held back, the records stay in the ring for the next problem that may dump.
    const std::int32_t due = recordsDue(first);
    if (due == 0) return;

    LogRecord start(kTraceStartMarker, "", clock_->wallTicks());
    if (dumpsLeftOut_ > 0) {
        const std::size_t n =
            fmt::format_to_n(start.text, kTextCapacity - 1, "{} trace dumps left out\n", dumpsLeftOut_).size;
        start.text[std::min(n, kTextCapacity - 1)] = '\0';
        dumpsLeftOut_ = 0;
    }
    dispatch(start);
    // Older records than those due are dropped: each is written once at most.
    for (std::int32_t i = 0; i < due; ++i) dispatch(ring_[(head_ - due + i + kRingSize) % kRingSize]);
    count_ = 0;
    dispatch(LogRecord(kTraceEndMarker, "", clock_->wallTicks()));
}

}  // namespace QuendrixLogger
