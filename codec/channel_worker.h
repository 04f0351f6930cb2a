#pragma once
// The second-channel worker every decoder version shares. A packet's channel 0
// is decoded by the caller while this worker decodes channel 1; the caller
// posts the job, does its own half and waits for the worker's half before it
// goes on to the quad channel.
//
// The hand-shake is two counting semaphores and a running flag. Stopping
// clears the flag, cancels both semaphores and posts one job unit: the cancel
// reaches a worker that already waits, the unit a worker that has just passed
// its running test and is about to wait, and a worker still inside a job
// finishes it and sees the flag. Whichever of the three it is, the join returns.
//
// Threads: the decoder's owner (the packet-process thread) constructs, posts,
// waits and stops; the job runs on the worker only, and only between a post
// and the done post. At most one job is outstanding.

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/sync.h"
#include "platform/thread.h"

class QuendrixInstanceConfig;

class ChannelWorker {
public:
    // A test seam: called on the worker right after its running test, before
    // it waits for a job (kBeforeWait), and right after it has posted a job
    // done, before it tests the running flag again (kJobDone).
    enum class Stage { kBeforeWait, kJobDone };
    using Hook = std::function<void(Stage)>;

    // `job` decodes channel 1 of the posted packet. The thread starts at once
    // with the instance's affinity and highest priority (real-time where
    // granted), so the owner builds this worker after everything its job reads.
    ChannelWorker(QuendrixInstanceConfig* config, std::function<void()> job, Hook hook = {});
    // Stops and joins the worker.
    ~ChannelWorker();
    ChannelWorker(const ChannelWorker&) = delete;
    ChannelWorker& operator=(const ChannelWorker&) = delete;

    // Hands the job for `samples` samples per channel to the worker.
    void post(std::uint32_t samples);
    // Waits for the posted job; false when the worker is being stopped, in
    // which case the job's output must not be used.
    bool waitDone();
    // Stops and joins the worker, whatever it is doing; its owner calls this
    // before it takes apart anything the job reads. Later calls do nothing.
    void stop();

    bool isRunning() const { return running_.load(); }

private:
    void run();

    QuendrixInstanceConfig* config_;
    std::function<void()> job_;
    Hook hook_;
    std::uint32_t samples_ = 0;  // of the posted job, for the trace line
    platform::Semaphore jobSemaphore_;
    platform::Semaphore doneSemaphore_;
    std::atomic<bool> running_{true};
    platform::Thread thread_;  // last: started once everything above exists
};

// Adapts a decoder's test hook, which also receives the decoder, to the worker's.
template <typename Owner, typename OwnerHook>
ChannelWorker::Hook ownerHook(const Owner& owner, OwnerHook hook) {
    if (!hook) return {};
    return [&owner, hook = std::move(hook)](ChannelWorker::Stage stage) { hook(owner, stage); };
}
