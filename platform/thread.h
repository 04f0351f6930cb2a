#pragma once
// Starting worker threads with a priority and a processor-affinity mask.
//
// Priorities are given on the program's own scale, the one the instance
// settings hold: lowest -2, normal 0, higher 1, highest 2. They become
// per-thread nice values relative to the nice value the process was started
// with (its baseline):
//
//   priority   -2    0    1    2
//   nice       +10   0   -5  -10      (clamped to -20..19)
//
// Raising a thread above the baseline needs CAP_SYS_NICE or a high enough
// RLIMIT_NICE (for a service: LimitNICE=-10 or AmbientCapabilities=CAP_SYS_NICE).
// Whether that is allowed is probed once; when it is not, every thread runs at
// the baseline. A new thread inherits its creator's nice value, and a thread
// once lowered could not come back up, so an audio thread started from a
// lowest-priority thread would otherwise be stuck there. A refused priority is
// never an error: `prioritiesInEffect` tells whether they apply.

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace platform {

inline constexpr int kPriorityLowest = -2;
inline constexpr int kPriorityNormal = 0;
inline constexpr int kPriorityHigher = 1;
inline constexpr int kPriorityHighest = 2;
// For threads that keep the defaults (the logger's consumer, the notifier, the
// console handler): what a thread gets when nobody sets its priority, the
// baseline, whichever thread creates it. It behaves as normal; call sites use it
// to say that the instance's priority settings do not apply.
inline constexpr int kPriorityDefault = -1000;

// Thread names are cut to what the system keeps.
inline constexpr std::size_t kMaxThreadNameLength = 15;

// A joinable thread. Move-only; its owner joins it. Should an owner forget, the
// destructor joins rather than ending the process.
class Thread {
public:
    Thread() = default;
    explicit Thread(std::thread thread) : thread_(std::move(thread)) {}
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    bool joinable() const noexcept { return thread_.joinable(); }
    // Empty on success; otherwise why the join could not be done (no thread,
    // or the caller is the thread itself). Its message() is the error's text.
    std::error_code join();
    std::thread::id id() const noexcept { return thread_.get_id(); }
    std::thread::native_handle_type nativeHandle() { return thread_.native_handle(); }

private:
    std::thread thread_;
};

// Starts `body` on a new thread. Before the body runs, the new thread resets its
// floating-point environment to the default, takes `name` (cut to 15
// characters), takes `affinityMask` (bit i = processor i) when the mask is not
// zero, and then its priority. A mask that the system refuses is ignored.
// Throws std::system_error when no thread can be created.
Thread startThread(std::string name, std::function<void()> body, int priority = kPriorityDefault,
                   std::uint64_t affinityMask = 0);

// Gives the calling thread `priority` (the process thread sets itself to normal).
void setCurrentThreadPriority(int priority);

// Names the calling thread (cut to 15 characters).
void setCurrentThreadName(const std::string& name);

// True when priorities other than the baseline can be applied (probed once).
bool prioritiesInEffect();

// The nice value of the process's first thread when the probe ran.
int baselineNice();

// The calling thread's kernel thread id.
int currentThreadId();

}  // namespace platform
