#pragma once
// User messages raised on a sound card's callback thread. The callback may not
// take the message ring's lock, so it formats the text into a fixed record and
// leaves it in a lock-free queue of its stream; the stream's loop thread, which
// wakes at least once a second, hands the records on to the message ring. A
// full queue drops the message and counts it.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <algorithm>

#include <boost/lockfree/spsc_queue.hpp>

#include "runtime/status_messages.h"

class CallbackMessageQueue {
public:
    static constexpr std::size_t kCapacity = 32;
    static constexpr std::size_t kTextCapacity = 256;

    struct Record {
        std::int32_t type = 0;
        std::int32_t key = kKeyNone;
        bool keyed = false;  // replaces the message that carries `key`
        char text[kTextCapacity] = {};
    };

    // One producer (the callback thread of the stream) at a time.
    template <typename... Args>
    void post(std::int32_t type, fmt::format_string<Args...> format, Args&&... args) noexcept {
        enqueue(type, kKeyNone, false, format, std::forward<Args>(args)...);
    }

    // A text formatted already (cut to 255 characters).
    void postText(std::int32_t type, std::int32_t key, bool keyed, std::string_view text) noexcept {
        Record record;
        record.type = type;
        record.key = key;
        record.keyed = keyed;
        const std::size_t n = std::min(text.size(), kTextCapacity - 1);
        std::memcpy(record.text, text.data(), n);
        record.text[n] = '\0';
        if (!queue_.push(record)) dropped_.fetch_add(1, std::memory_order_relaxed);
    }

    // One consumer: hands every waiting record to `ring`, in order.
    void forward(StatusMessageRing& ring);

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    template <typename... Args>
    void enqueue(std::int32_t type, std::int32_t key, bool keyed, fmt::format_string<Args...> format,
                 Args&&... args) noexcept {
        Record record;
        record.type = type;
        record.key = key;
        record.keyed = keyed;
        try {
            const auto result = fmt::format_to_n(record.text, kTextCapacity - 1, format, std::forward<Args>(args)...);
            record.text[std::min<std::size_t>(result.size, kTextCapacity - 1)] = '\0';
        } catch (...) {
            record.text[0] = '\0';
        }
        if (!queue_.push(record)) dropped_.fetch_add(1, std::memory_order_relaxed);
    }

    boost::lockfree::spsc_queue<Record, boost::lockfree::capacity<kCapacity>> queue_;
    std::atomic<std::uint64_t> dropped_{0};
};
