#pragma once
// User status messages: the short lines the web interface shows in its message
// list. Any thread posts them. Until the main thread attaches the list, the last
// 16 wait in a ring; from then on each message goes straight to the list. A
// keyed message rewrites the line that carries its key instead of adding one.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/clock.h"

// Message types: what a line means to the user. The list keeps only the text.
enum StatusMessageType : std::int32_t {
    kStatusNotice = 0,
    kStatusWarning = 1,
    kStatusError = 2,
    kStatusFault = 3,   // a fault that stops audio
    kStatusEmptySlot = 4,
};

// Keys of the keyed messages. Audio-loss reports use kKeyAudioLossBase plus the
// sequence number of their gap, so they may collide with the others; that is
// accepted, a key is only a line to rewrite.
enum StatusMessageKey : std::int32_t {
    kKeyNone = 0,
    kKeyNoPackets = 1,
    kKeyStreamBack = 2,
    kKeyAudioLossBase = 3,
    kKeyInputLevel = 6,
    kKeyVersionMismatch = 9,
    kKeyGpsLock = 10,
    kKeyStreamKeyChange = 11,
};

inline constexpr std::size_t kStatusLineBuffer = 1024;    // what every poster formats into
inline constexpr std::size_t kStatusTextCapacity = 1032;
inline constexpr std::size_t kStatusTextMax = 1023;  // characters a message keeps

// The part of a message text that only a reader allowed to see secrets may
// read (a new stream key): `length` bytes from `begin`; empty for most lines.
struct SecretSpan {
    std::uint16_t begin = 0;
    std::uint16_t length = 0;
    bool empty() const { return length == 0; }
};

struct StatusMessage {
    std::int32_t type = kStatusEmptySlot;
    std::int32_t key = kKeyNone;
    char text[kStatusTextCapacity] = {};
    SecretSpan secret;

    // A message from a formatted line of full length `length` (as formatStatusLine
    // returns it): at most 1023 characters, stopping at a terminator.
    static StatusMessage fromLine(std::int32_t type, std::int32_t key, const char* line, std::int64_t length);
};

// The web interface's message list, as the ring sees it. Calls arrive under the
// ring's lock, one at a time.
class StatusMessageList {
public:
    virtual ~StatusMessageList() = default;
    // Adds a line (or raises the count of an equal line); an empty text or a full
    // list drops it.
    virtual void addMessage(std::int32_t type, std::int32_t key, std::string_view text) = 0;
    // The same for a line that carries a secret. A list that cannot withhold
    // it from readers keeps the line without it.
    virtual void addMessageWithSecret(std::int32_t type, std::int32_t key, std::string_view text, SecretSpan secret);
    // Rewrites the line that carries `lookForKey`, whatever its count: count 1,
    // the new text and `key`, and marks the list changed for every browser.
    // False when no line carries that key.
    virtual bool replaceKeyedMessage(std::int32_t lookForKey, std::int32_t key, std::string_view text) = 0;
};

class StatusMessageRing {
public:
    static constexpr int kSlots = 16;

    explicit StatusMessageRing(const platform::Clock& clock = platform::systemClock()) : clock_(&clock) {}
    StatusMessageRing(const StatusMessageRing&) = delete;
    StatusMessageRing& operator=(const StatusMessageRing&) = delete;

    // Stores the message in the ring (the 17th overwrites the oldest), or hands it
    // to the list once one is attached.
    void push(const StatusMessage& message);
    // Rewrites the message that carries `lookForKey`, else pushes. The stored key
    // is the message's own, which may differ (stream back looks for key 1).
    void pushOrReplace(std::int32_t lookForKey, const StatusMessage& message);
    // Replays the waiting messages, oldest first, into the list and sends every
    // later message there. Called once, by the main thread.
    void attach(StatusMessageList* list);
    bool attached() const;

    // The clock whose local time starts every line posted through this ring.
    const platform::Clock& clock() const { return *clock_; }

private:
    void pushLocked(const StatusMessage& message);

    // One lock covers the ring, the attach step and every call into the list, so
    // two posters never share a slot, no message slips between the replay and
    // the switch to the list, and the list never sees two writers at once.
    mutable std::mutex mutex_;
    std::array<StatusMessage, kSlots> entries_{};
    int writeIndex_ = 0;
    bool attached_ = false;
    StatusMessageList* messageList_ = nullptr;
    const platform::Clock* clock_;
};

namespace status_detail {
// Writes "YYYY/MM/DD hh:mm:ss " for the clock's local time; returns its length.
std::size_t writeTimePrefix(const platform::Clock& clock, char* buffer, std::size_t size);
// Places the closing line feed and terminator for a line of full length n.
void terminateLine(char* buffer, std::size_t size, std::int64_t n);
// Where `secret` stands in `text` behind its time prefix; the rest of the text
// from the prefix on when it does not stand there whole (a cut line).
SecretSpan findSecret(std::string_view text, std::string_view secret);
}  // namespace status_detail

// Formats a timestamped status line into `buffer` (every caller passes 1024
// characters): the local date and time, a blank, then the message. A line too
// long for the buffer is cut to size - 2 characters and a line feed; a line that
// fits carries a line feed behind it. Returns the full length the line would
// have had.
template <typename... Args>
std::int64_t formatStatusLine(const platform::Clock& clock, char* buffer, std::size_t size,
                              fmt::format_string<Args...> format, Args&&... args) {
    if (size < 2) return 0;
    const std::size_t prefix = status_detail::writeTimePrefix(clock, buffer, size);
    std::int64_t n = static_cast<std::int64_t>(prefix);
    try {
        n += static_cast<std::int64_t>(
            fmt::format_to_n(buffer + prefix, size - prefix, format, std::forward<Args>(args)...).size);
    } catch (...) {
        // A message that cannot be formatted is posted with its time alone.
    }
    status_detail::terminateLine(buffer, size, n);
    return n;
}

template <typename... Args>
std::int64_t formatStatusLine(char* buffer, std::size_t size, fmt::format_string<Args...> format, Args&&... args) {
    return formatStatusLine(platform::systemClock(), buffer, size, format, std::forward<Args>(args)...);
}

template <typename... Args>
void postStatusMessage(StatusMessageRing& ring, std::int32_t type, fmt::format_string<Args...> format,
                       Args&&... args) {
    char line[kStatusLineBuffer];
    const std::int64_t n = formatStatusLine(ring.clock(), line, sizeof line, format, std::forward<Args>(args)...);
    ring.push(StatusMessage::fromLine(type, kKeyNone, line, n));
}

// Posts a line that shows `secret` where the format places it: the list gives
// the line whole only to readers allowed to see secrets.
template <typename... Args>
void postSecretStatusMessage(StatusMessageRing& ring, std::int32_t type, std::string_view secret,
                             fmt::format_string<Args...> format, Args&&... args) {
    char line[kStatusLineBuffer];
    const std::int64_t n = formatStatusLine(ring.clock(), line, sizeof line, format, std::forward<Args>(args)...);
    StatusMessage message = StatusMessage::fromLine(type, kKeyNone, line, n);
    message.secret = status_detail::findSecret(message.text, secret);
    ring.push(message);
}

template <typename... Args>
void postKeyedStatusMessage(StatusMessageRing& ring, std::int32_t type, std::int32_t key, std::int32_t lookForKey,
                            fmt::format_string<Args...> format, Args&&... args) {
    char line[kStatusLineBuffer];
    const std::int64_t n = formatStatusLine(ring.clock(), line, sizeof line, format, std::forward<Args>(args)...);
    ring.pushOrReplace(lookForKey, StatusMessage::fromLine(type, key, line, n));
}
