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
//
// The threads of the decoding path (receive, packet process, playout, decoder
// workers) ask for real-time scheduling instead. Where the system grants it
// (root, CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least kRealtimeCallback, such
// as the audio group's), they run SCHED_FIFO at priorities 1 to 3 by the same
// scale, below a sound card's callback thread, which raiseCallbackThread puts
// at kRealtimeCallback when its library left it time-shared (JACK's real-time
// clients run at 5 and above). Where it is refused they take the nice values
// above; `realtimeScheduling` says which, and why.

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

// Real-time priorities (SCHED_FIFO): the decoding threads' lowest and highest,
// and a sound card's callback thread above them.
inline constexpr int kRealtimeLowest = 1;
inline constexpr int kRealtimeHighest = 3;
inline constexpr int kRealtimeCallback = 4;

enum class Scheduling {
    kTimeShared,  // the nice value of the priority
    kRealtime,    // SCHED_FIFO where granted, else as kTimeShared
};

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

private:
    std::thread thread_;
};

// Starts `body` on a new thread. Before the body runs, the new thread resets its
// floating-point environment to the default, takes `name` (cut to 15
// characters), takes `affinityMask` (bit i = processor i) when the mask is not
// zero, and then its priority, real-time when `scheduling` asks for it and the
// system grants it. A mask that the system refuses is ignored. Throws
// std::system_error when no thread can be created.
Thread startThread(std::string name, std::function<void()> body, int priority = kPriorityDefault,
                   std::uint64_t affinityMask = 0, Scheduling scheduling = Scheduling::kTimeShared);

// What the real-time request gets (probed once): granted, or refused with the
// reason (the system's error text and the RLIMIT_RTPRIO in force).
struct RealtimeScheduling {
    bool granted = false;
    std::string refusal;
};
const RealtimeScheduling& realtimeScheduling();

// The SCHED_FIFO priority a real-time thread of `priority` gets.
int realtimePriorityFor(int priority);

// For a sound card's callback thread, on its first callback: when real-time
// scheduling is granted and the thread runs time-shared, it becomes SCHED_FIFO
// at kRealtimeCallback, so no decoding thread preempts it. A thread the sound
// library made real-time keeps its priority. True when the thread was raised.
bool raiseCallbackThread();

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
