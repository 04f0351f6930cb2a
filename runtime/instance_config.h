#pragma once
// The run-time environment of the decoder instance. Every running part holds a
// pointer to it and reads its constants, run-time settings and thread settings
// here, logs through its logger, posts user messages through its status-message
// ring, reports stream events through its status object and leaves a few live
// values here for the web interface. One exists per process; the
// application parameters object makes it first and holds it by a shared pointer.
//
// Each member keeps its own discipline between threads: the logger's queue is
// lock-free, the message ring, the packet history, the GPS copy, the texts of
// the run-time settings and the shared-pointer slots each have a short lock
// of their own, and single values are atomics. Nothing takes two of those locks
// in a row except the status object's gap bookkeeping, which posts into the ring.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/callback_events.h"
#include "runtime/file_event_notifier.h"
#include "runtime/runtime_settings.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "runtime/gps_status.h"
#include "runtime/logger.h"
#include "runtime/packet_history.h"
#include "runtime/processing_thread_control.h"
#include "runtime/quendrix_status.h"
#include "runtime/status_messages.h"
#include "runtime/timestamp.h"

class SampleHook;

// Fixed values of the instance, and one live value.
struct InstanceConstants {
    const std::int32_t compositeRate = static_cast<std::int32_t>(timestamp::kCompositeRate);  // Hz
    const std::int32_t codecRate = 38400;       // Hz, the decoded codec planes
    // Half-width in taps of the composite outputs' resampling filter at equal rates.
    const std::int32_t resamplerWidth = 6;
    // Total size of the log folder above which the oldest log files go.
    const std::int32_t logFolderLimitMiB = 4096;
    // Live: kbit/s announced by the last reset packet (0 until one arrives).
    std::atomic<std::int32_t> streamBitrate{0};
    const float pilotLevel = 0.09f;            // regenerated 19 kHz pilot, of full scale
    const float soundcardWaitSeconds = 1.0f;   // period of the sound-card loop thread's checks
    const float audioWatchdogSeconds = 5.0f;   // no audio callback for this long is a fault
    // Added to the configured delay before the output ring's fill check applies.
    const float outputSettleSeconds = 10.0f;
};

// A shared pointer that one thread may replace while others take copies.
// A real-time thread uses the value through `use`, which takes no lock and
// touches no reference count; `set` waits for such a use in progress before it
// lets the old object go.
template <typename T>
class SharedSlot {
public:
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_.swap(value);
        raw_.store(value_.get());
        while (users_.load() != 0) std::this_thread::yield();
    }  // the old object, if this was its last owner, goes outside the lock
    void reset() { set(nullptr); }

    // Calls f(T&) with the present value; nothing when the slot is empty.
    template <typename F>
    void use(F&& f) const {
        users_.fetch_add(1);
        if (T* value = raw_.load()) f(*value);
        users_.fetch_sub(1);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
    std::atomic<T*> raw_{nullptr};
    mutable std::atomic<int> users_{0};
};

class QuendrixInstanceConfig {
public:
    struct Options {
        // The folder of the stream notification files; the user's folder when empty.
        FileEventNotifier::FolderSource notificationFolder;
        // The clock whose local time starts every status message.
        const platform::Clock* messageClock = nullptr;
        // For code checked on one thread alone: the logger hands each record to
        // its sinks at once on the logging thread, and the notifier starts no
        // thread (its codes stay pending).
        bool singleThreaded = false;
    };

    QuendrixInstanceConfig();
    explicit QuendrixInstanceConfig(Options options);
    ~QuendrixInstanceConfig();
    QuendrixInstanceConfig(const QuendrixInstanceConfig&) = delete;
    QuendrixInstanceConfig& operator=(const QuendrixInstanceConfig&) = delete;

    // Members in construction order; they are destroyed in reverse, so the
    // notifier stops first, then the status object and the hooks are released,
    // then the logger goes, and the run-time texts last.
    RuntimeSettings settings;
    InstanceConstants constants;
    QuendrixLogger::Logger logger;  // disabled until the logging set-up attaches its sinks
    StatusMessageRing statusMessages;
    // The web displays' taps: the player's composite and the final output. The
    // player's output fill calls the first through `use`; a sound-card output
    // copies the second when it is built. Either skips the call while it is empty.
    SharedSlot<SampleHook> playerHook;
    SharedSlot<SampleHook> outputHook;
    // The processing thread's control, for a sound card that gives up opening;
    // its owner stores itself here while it exists (empty otherwise).
    std::atomic<ProcessingThreadControl*> processingControl{nullptr};

private:
    SharedSlot<QuendrixStatus> status_;

public:
    FileEventNotifier notifier;
    // Positions of notifyOnDrop and notifyOnOk among the run-time switches.
    const std::int32_t noStreamNotifyIndex = 10;
    const std::int32_t streamOkNotifyIndex = 11;
    // Processor-affinity mask of worker threads; 0 leaves their affinity alone.
    std::uint64_t affinityMask = 0;
    PacketHistory packetHistory;
    GpsStatusStore gpsStatus;
    // What the sound card's callback reports, for a drain thread to hand on.
    CallbackEventQueue callbackEvents;
    // Lost time within the backup supervision's window, as a share of the window.
    std::atomic<float> backupDropoutShare{0.0f};
    // The stream is a Quendrix+ stream: set by the block decoder's reset, read by
    // the playout and the modulators.
    std::atomic<bool> plusMode{false};

    // A copy of the status object's pointer (empty until one is stored).
    std::shared_ptr<QuendrixStatus> status() const { return status_.get(); }
    void setStatus(std::shared_ptr<QuendrixStatus> status) { status_.set(std::move(status)); }
    // Queues the stream-lost or stream-back notification file when its switch
    // in the run-time settings is on; false when the switch is off or the
    // notifier's queue is full. The arrival watchdog calls it.
    bool postStreamNotification(FileEventNotifier::Event event);

    // What a status object reports into.
    StatusTargets statusTargets() { return StatusTargets{statusMessages, packetHistory, gpsStatus}; }

    // Starts a worker thread the instance's way: the affinity mask when it is
    // not zero, then `priority` (one of the priority members of `settings`),
    // real-time where `scheduling` asks and the system grants it (the threads
    // of the decoding path).
    platform::Thread startWorkerThread(std::string name, std::function<void()> body, std::int32_t priority,
                                       platform::Scheduling scheduling = platform::Scheduling::kTimeShared) const;
};
