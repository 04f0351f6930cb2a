/*
 * Carries small events from posting threads to a drain that does the slow work. Posters and takers
 * each claim a position by compare-and-swap, and the sequence number in the position's cell tells
 * whose turn it is, so neither side takes a lock. The drain empties the queue, turns each event
 * into a record, mark, message or log line, and then reports losses. A worker thread repeats this
 * until its owner is destroyed.
 */
#include "runtime/callback_events.h"

#include <memory>

#include "runtime/instance_config.h"

CallbackEventQueue::CallbackEventQueue() {
    // Cell i starts out free for the post at position i.
    for (std::size_t i = 0; i < kCapacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

bool CallbackEventQueue::post(const CallbackEvent& event) noexcept {
    std::size_t position = enqueue_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[position & (kCapacity - 1)];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        // Zero means the cell is free for this position, negative that it still holds last lap's
        // event, positive that another poster was faster. Position 1024 maps to cell 0: after the
        // first post its sequence is 1, so the difference is -1023 and the queue is full; once
        // taken it is 1024 and the difference is 0.
        const auto difference = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(position);
        if (difference == 0) {
            // A failed exchange reloads position, so the loop simply tries again. Relaxed order is
            // enough, since the cell's sequence publishes the event.
            if (enqueue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                cell.event = event;
                // Must follow the copy: a taker that acquires this value sees the whole event.
                cell.sequence.store(position + 1, std::memory_order_release);
                return true;
            }
        } else if (difference < 0) {
            lost_.fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            position = enqueue_.load(std::memory_order_relaxed);
        }
    }
}

bool CallbackEventQueue::postUrgent(const CallbackEvent& event) noexcept {
    const bool posted = post(event);
    // Wakes the drain even when the post failed, as a full queue needs emptying most.
    wake_.set();
    return posted;
}

bool CallbackEventQueue::take(CallbackEvent& event) noexcept {
    std::size_t position = dequeue_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[position & (kCapacity - 1)];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto difference = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(position + 1);
        if (difference == 0) {
            if (dequeue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                event = cell.event;
                // Frees the cell for the post one lap later; the event has to be copied out before
                // this.
                cell.sequence.store(position + kCapacity, std::memory_order_release);
                return true;
            }
        } else if (difference < 0) {
            return false;
        } else {
            position = dequeue_.load(std::memory_order_relaxed);
        }
    }
}

namespace {

constexpr const char* kBackupStarted = "Started backup file player";
constexpr const char* kBackupStopped = "Stopped backup file player";
constexpr const char* kBackupRefused =
    "Backup player start requested, but cannot start because player encountered an error before (see log)";

}  // namespace

void drainCallbackEvents(QuendrixInstanceConfig& config) {
    std::shared_ptr<QuendrixStatus> status;
    bool statusTaken = false;
    CallbackEvent event;
    while (config.callbackEvents.take(event)) {
        switch (event.kind) {
            case CallbackEvent::kGapEnd:
                // The status object is fetched at most once per drain, and a null result is not
                // asked for again; gap ends are then dropped.
                if (!statusTaken) {
                    status = config.status();
                    statusTaken = true;
                }
                if (status) status->findPacketRange(event.silenceMs, event.position);
                break;
            case CallbackEvent::kDropout:
                config.packetHistory.markDropout(event.position);
                break;
            case CallbackEvent::kBackupStarted:
                postStatusMessage(config.statusMessages, kStatusNotice, "{}", kBackupStarted);
                config.logger.log(QuendrixLogger::kInfo, "{}", kBackupStarted);
                break;
            case CallbackEvent::kBackupStopped:
                postStatusMessage(config.statusMessages, kStatusNotice, "{}", kBackupStopped);
                config.logger.log(QuendrixLogger::kInfo, "{}", kBackupStopped);
                break;
            case CallbackEvent::kBackupRefused:
                postStatusMessage(config.statusMessages, kStatusError, "{}", kBackupRefused);
                config.logger.error("{}", kBackupRefused);
                break;
        }
    }
    if (const std::uint64_t lost = config.callbackEvents.takeLost(); lost != 0) {
        config.logger.warning("{} output events lost: the event queue was full", lost);
    }
}

CallbackEventDrain::CallbackEventDrain(QuendrixInstanceConfig* config) : config_(config) {
    thread_ = config_->startWorkerThread("OutputEvents", [this] { run(); }, config_->settings.normalPriority);
}

CallbackEventDrain::~CallbackEventDrain() {
    // Cleared before the wake-up, so the woken thread finds it false. The drain after the join
    // catches events posted after the thread's last look.
    running_.store(false);
    config_->callbackEvents.wake().set();
    thread_.join();
    drainCallbackEvents(*config_);
}

void CallbackEventDrain::run() {
    while (running_.load()) {
        // Drains after a time-out too, because plain posts do not set the event.
        config_->callbackEvents.wake().waitFor(kPeriodMs);
        drainCallbackEvents(*config_);
    }
}
