/*
 * Carries posted lines from any thread to the message list. A poster formats a line, which
 * fromLine copies into a fixed-size message, and the ring either stores it or files it, depending
 * on `attached_`. Attaching replays the stored messages and flips that flag under the same lock,
 * so posting order survives the change. The helpers at the end build the line's time prefix, its
 * ending and the span of a secret.
 */
#include "runtime/status_messages.h"

#include <algorithm>
#include <string>

StatusMessage StatusMessage::fromLine(std::int32_t type, std::int32_t key, const char* line, std::int64_t length) {
    StatusMessage message;
    message.type = type;
    message.key = key;
    // The line feed sits at index `length` in a line that fits, so it is not copied. A negative
    // length becomes 0 and 1500 becomes 1023, which leaves the zeroed buffer its terminator.
    const std::size_t limit = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, kStatusTextMax));
    const std::size_t copied = ::strnlen(line, limit);
    std::memcpy(message.text, line, copied);
    return message;
}

void StatusMessageRing::push(const StatusMessage& message) {
    std::lock_guard lock(mutex_);
    pushLocked(message);
}

void StatusMessageList::addMessageWithSecret(std::int32_t type, std::int32_t key, std::string_view text,
                                             SecretSpan secret) {
    // Both ends are clipped to the text, since substr throws on a start behind the end. With 30
    // characters and a secret of 50 from 20, the first 20 remain.
    const std::size_t begin = std::min<std::size_t>(secret.begin, text.size());
    const std::size_t end = std::min<std::size_t>(begin + secret.length, text.size());
    addMessage(type, key, std::string(text.substr(0, begin)).append(text.substr(end)));
}

namespace {

void fileInto(StatusMessageList& list, const StatusMessage& message) {
    if (message.secret.empty()) {
        list.addMessage(message.type, message.key, message.text);
    } else {
        list.addMessageWithSecret(message.type, message.key, message.text, message.secret);
    }
}

}  // namespace

void StatusMessageRing::pushLocked(const StatusMessage& message) {
    // The caller holds `mutex_`. It is not recursive, so pushOrReplace comes here instead of
    // calling push.
    if (attached_) {
        fileInto(*messageList_, message);
        return;
    }
    entries_[writeIndex_] = message;
    writeIndex_ = (writeIndex_ + 1) % kSlots;
}

void StatusMessageRing::pushOrReplace(std::int32_t lookForKey, const StatusMessage& message) {
    std::lock_guard lock(mutex_);
    if (attached_) {
        // An empty text would otherwise blank the line that already carries the key.
        if (message.text[0] == '\0') return;
        if (!messageList_->replaceKeyedMessage(lookForKey, message.key, message.text)) {
            messageList_->addMessage(message.type, message.key, message.text);
        }
        return;
    }
    // The oldest slot first, then from the newest backwards; the replaced message
    // keeps its place in the ring's order.
    for (int i = 0; i < kSlots; ++i) {
        // Adding kSlots keeps the index from going negative: with writeIndex_ at 3 the search
        // visits 3, 2, 1, 0, then 15 down to 4.
        StatusMessage& slot = entries_[(writeIndex_ - i + kSlots) % kSlots];
        if (slot.type != kStatusEmptySlot && slot.key == lookForKey) {
            slot = message;
            return;
        }
    }
    pushLocked(message);
}

void StatusMessageRing::attach(StatusMessageList* list) {
    std::lock_guard lock(mutex_);
    if (attached_ || list == nullptr) return;
    messageList_ = list;
    for (int i = 0; i < kSlots; ++i) {
        // In a full ring the next slot to write is the oldest. After only three messages, slots 3
        // to 15 are empty and skipped, then 0, 1 and 2 follow in order.
        const StatusMessage& slot = entries_[(writeIndex_ + i) % kSlots];
        if (slot.type != kStatusEmptySlot) fileInto(*messageList_, slot);
    }
    attached_ = true;
}

bool StatusMessageRing::attached() const {
    std::lock_guard lock(mutex_);
    return attached_;
}

namespace status_detail {

std::size_t writeTimePrefix(const platform::Clock& clock, char* buffer, std::size_t size) {
    const std::int64_t seconds = clock.wallTicks() / platform::kTicksPerSecond;
    const std::tm local = platform::localTime(seconds);
    const auto result = fmt::format_to_n(buffer, size, "{:d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec);
    // format_to_n reports the untruncated size; capping it keeps `size - prefix` in
    // formatStatusLine from wrapping below zero.
    return std::min(result.size, size);
}

SecretSpan findSecret(std::string_view text, std::string_view secret) {
    // The time prefix is "YYYY/MM/DD hh:mm:ss ".
    constexpr std::size_t kPrefix = 20;
    const std::size_t from = std::min(kPrefix, text.size());
    // Starting behind the prefix stops a short key such as "12" from matching digits of the date.
    const std::size_t at = secret.empty() ? std::string_view::npos : text.find(secret, from);
    if (at != std::string_view::npos) {
        return {static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(secret.size())};
    }
    return {static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(text.size() - from)};
}

void terminateLine(char* buffer, std::size_t size, std::int64_t n) {
    const auto last = static_cast<std::int64_t>(size);
    // Needs a size of at least 2. With 1024, a line of 100 ends at 100 and 101, a line of 1500 at
    // 1022 and 1023.
    buffer[std::min(n, last - 2)] = '\n';
    buffer[std::min(n + 1, last - 1)] = '\0';
}

}  // namespace status_detail
