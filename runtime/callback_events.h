#pragma once
// What the sound card's callback has to report, handed to an ordinary thread.
// The callback must never wait, allocate, format or free: it posts each event
// (a gap's end, a dropout, the backup player starting, stopping or refusing to
// start) into a fixed-size lock-free queue, and a drain thread turns the events
// into gap records, packet-history marks, status messages and log lines.
//
// The queue is bounded (a ring of cells with sequence numbers): a post never
// blocks and never allocates. A full queue drops the event and counts it; the
// drain logs how many were lost. Any thread may post and any may drain.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/futex_event.h"
#include "platform/thread.h"
#include "runtime/timestamp.h"

class QuendrixInstanceConfig;

struct CallbackEvent {
    enum Kind : std::uint8_t {
        kGapEnd,          // real samples again after a gap: silenceMs of silence, up to position
        kDropout,         // the output ran dry at position
        kBackupStarted,
        kBackupStopped,
        kBackupRefused,   // a start while the player has a latched error
    };
    Kind kind = kDropout;
    float silenceMs = 0.0f;
    Timestamp position = 0;
};

class CallbackEventQueue {
public:
    static constexpr std::size_t kCapacity = 1024;  // a power of two

    CallbackEventQueue();
    CallbackEventQueue(const CallbackEventQueue&) = delete;
    CallbackEventQueue& operator=(const CallbackEventQueue&) = delete;

    // Never blocks, never allocates; false (and counted) when the queue is full.
    bool post(const CallbackEvent& event) noexcept;
    // Posts, and wakes the drain at once rather than at its next look.
    bool postUrgent(const CallbackEvent& event) noexcept;
    // The oldest event, if any.
    bool take(CallbackEvent& event) noexcept;
    // Events dropped on a full queue since the last call.
    std::uint64_t takeLost() noexcept { return lost_.exchange(0, std::memory_order_relaxed); }

    // Set by urgent posts; the drain thread waits on it.
    platform::FutexEvent& wake() { return wake_; }

private:
    struct alignas(64) Cell {
        std::atomic<std::size_t> sequence{0};
        CallbackEvent event;
    };

    std::array<Cell, kCapacity> cells_;
    alignas(64) std::atomic<std::size_t> enqueue_{0};
    alignas(64) std::atomic<std::size_t> dequeue_{0};
    std::atomic<std::uint64_t> lost_{0};
    platform::FutexEvent wake_;
};

// Handles every queued event of the instance: a gap's end goes to the status
// object's gap records, a dropout marks the packet history, the backup
// player's events become its status messages and log lines.
void drainCallbackEvents(QuendrixInstanceConfig& config);

// A thread that drains the instance's callback events: at once after an
// urgent post, else every kPeriodMs. The destructor drains a last time.
class CallbackEventDrain {
public:
    static constexpr std::int64_t kPeriodMs = 50;

    explicit CallbackEventDrain(QuendrixInstanceConfig* config);
    ~CallbackEventDrain();
    CallbackEventDrain(const CallbackEventDrain&) = delete;
    CallbackEventDrain& operator=(const CallbackEventDrain&) = delete;

private:
    void run();

    QuendrixInstanceConfig* config_;
    std::atomic<bool> running_{true};
    platform::Thread thread_;
};
