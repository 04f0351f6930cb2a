#include "runtime/log_tracer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace QuendrixLogger {

namespace {
// The note LogLimiter adds, with its number taken out.
constexpr const char kRepeatsNote[] = " ( repeats left out)";
// Characters of the problem text that the opening marker of its dump quotes.
constexpr std::size_t kCauseInMarker = 400;
}  // namespace

LogTracer::LogTracer(const platform::Clock& clock)
    : clock_(&clock), ring_(std::make_unique<LogRecord[]>(kRingSize)) {}

LogTracer::~LogTracer() {
    if (dumpOpen_) closeDump();
}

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

bool LogTracer::dumpDue(bool firstOfItsCause) {
    const std::int64_t now = clock_->wallTicks();
    // A wall clock set back counts as time gone by.
    if (!dumped_ || now - lastDumpTicks_ >= kDumpIntervalTicks || now < lastDumpTicks_) {
        dumped_ = true;
        lastDumpTicks_ = now;
        return true;
    }
    if (firstOfItsCause) return true;
    ++dumpsLeftOut_;
    return false;
}

void LogTracer::openDump(const LogRecord& problem) {
    const std::int32_t before = std::min(count_, kRecordsBefore);
    const LogRecord& oldest = ring_[(head_ - before + kRingSize) % kRingSize];
    // The marker takes the time of the first record after it, so the file runs on in order.
    LogRecord start(kTraceStartMarker, "", oldest.timestamp);
    const std::string_view text(problem.text, strnlen(problem.text, kTextCapacity));
    const std::string_view cause = text.substr(0, std::min(text.find('\n'), kCauseInMarker));
    const std::string_view cut = cause.size() < text.size() && text[cause.size()] != '\n' ? "..." : "";
    fmt::format_to_n_result<char*> out{};
    if (dumpsLeftOut_ > 0) {
        out = fmt::format_to_n(start.text, kTextCapacity - 1, "around \"{}{}\"; {} trace dumps left out\n", cause,
                               cut, dumpsLeftOut_);
        dumpsLeftOut_ = 0;
    } else {
        out = fmt::format_to_n(start.text, kTextCapacity - 1, "around \"{}{}\"\n", cause, cut);
    }
    start.text[std::min(out.size, kTextCapacity - 1)] = '\0';
    dispatch(start);
    // Older records than those are dropped: each is written once at most.
    for (std::int32_t i = 0; i < before; ++i) dispatch(ring_[(head_ - before + i + kRingSize) % kRingSize]);
    count_ = 0;
    dispatch(problem);
    dumpOpen_ = true;
    dumpClosesTicks_ = clock_->wallTicks() + kAfterTicks;
    recordsAfter_ = 0;
    lastWrittenTimestamp_ = problem.timestamp;
}

void LogTracer::closeDump() {
    dumpOpen_ = false;
    dispatch(LogRecord(kTraceEndMarker, "", lastWrittenTimestamp_));
}

void LogTracer::write(const LogRecord& record) {
    if (dumpOpen_ && clock_->wallTicks() > dumpClosesTicks_) closeDump();
    if (dumpOpen_) {
        // Whatever comes now is written in the dump, in the order it comes.
        if (record.level > kInfo) firstOfCause(causeOf(record.text), clock_->wallTicks());
        dispatch(record);
        lastWrittenTimestamp_ = std::max(lastWrittenTimestamp_, record.timestamp);
        if (record.level == kTrace && ++recordsAfter_ == kRecordsAfter) closeDump();
        return;
    }
    if (record.level == kTrace) {
        ring_[head_] = record;
        head_ = (head_ + 1) % kRingSize;
        count_ = std::min(count_ + 1, kRingSize);
        return;
    }
    if (record.level <= kInfo) {
        dispatch(record);
        return;
    }
    // With nothing held its cause is not counted as seen: its first dump
    // waits for a problem of its kind that has records to show.
    if (count_ == 0) {
        dispatch(record);
        return;
    }
    // Held back, the records stay in the ring for the next problem that may dump.
    if (!dumpDue(firstOfCause(causeOf(record.text), clock_->wallTicks()))) {
        dispatch(record);
        return;
    }
    openDump(record);
}

}  // namespace QuendrixLogger
