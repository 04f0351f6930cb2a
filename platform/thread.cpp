#include "platform/thread.h"

#include "platform/fenv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kMinNice = -20;
constexpr int kMaxNice = 19;

struct PriorityProbe {
    int baseline = 0;
    bool raisingAllowed = false;
};

int readNice(pid_t tid) {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return (value == -1 && errno != 0) ? 0 : value;
}

bool setNice(pid_t tid, int nice) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

int baselineOffset(int priority) {
    static constexpr int kOffsets[] = {+10, +5, 0, -5, -10};  // priorities -2 to 2
    return kOffsets[std::clamp(priority, -2, 2) + 2];
}

// The probe runs on a thread of its own: it first lowers itself to the weakest
// nice value (always allowed) and then asks for the strongest one a priority can
// map to, so the answer never depends on the nice value it inherited, and no
// thread that goes on running is left changed.
const PriorityProbe& priorityProbe() {
    static PriorityProbe probe;
    static std::once_flag once;
    std::call_once(once, [] {
        probe.baseline = readNice(getpid());
        const int strongest = std::clamp(probe.baseline + baselineOffset(kPriorityHighest), kMinNice, kMaxNice);
        bool allowed = false;
        std::thread([&allowed, strongest] {
            const pid_t self = gettid();
            setNice(self, kMaxNice);
            allowed = setNice(self, strongest);
        }).join();
        probe.raisingAllowed = allowed;
    });
    return probe;
}

// Like the nice probe, on a thread of its own that ends: it asks for the
// highest real-time priority this program uses.
RealtimeScheduling probeRealtime() {
    RealtimeScheduling result;
    int error = 0;
    std::thread([&error] {
        sched_param param{};
        param.sched_priority = kRealtimeCallback;
        error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }).join();
    result.granted = error == 0;
    if (!result.granted) {
        rlimit limit{};
        const bool known = getrlimit(RLIMIT_RTPRIO, &limit) == 0;
        result.refusal = known && limit.rlim_cur != RLIM_INFINITY
                             ? std::string(std::strerror(error)) + ", RLIMIT_RTPRIO " + std::to_string(limit.rlim_cur)
                             : std::string(std::strerror(error));
    }
    return result;
}

// A thread inherits its creator's policy: one that is to run time-shared
// leaves a real-time creator's (lowering is always allowed).
void leaveRealtime() {
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy == SCHED_OTHER) return;
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

bool enterRealtime(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void applyPriority(int priority) {
    leaveRealtime();
    const PriorityProbe& probe = priorityProbe();
    if (!probe.raisingAllowed) {
        return;  // everything stays at the baseline; nothing was ever lowered
    }
    const int offset = priority == kPriorityDefault ? 0 : baselineOffset(priority);
    setNice(gettid(), std::clamp(probe.baseline + offset, kMinNice, kMaxNice));
}

void applyAffinity(std::uint64_t mask) {
    if (mask == 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu) {
        if ((mask >> cpu) & 1u) {
            CPU_SET(cpu, &set);
        }
    }
    // A mask naming no usable processor is refused; the thread then keeps the
    // process's processors, as it would with a zero mask.
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) {
            join();
        }
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Thread::~Thread() {
    if (thread_.joinable()) {
        join();
    }
}

std::error_code Thread::join() {
    if (!thread_.joinable()) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        return std::make_error_code(std::errc::resource_deadlock_would_occur);
    }
    try {
        thread_.join();
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

Thread startThread(std::string name, std::function<void()> body, int priority, std::uint64_t affinityMask,
                   Scheduling scheduling) {
    priorityProbe();  // once, before any thread changes its own priority
    const bool realtime = scheduling == Scheduling::kRealtime && realtimeScheduling().granted;
    return Thread(std::thread([name = std::move(name), body = std::move(body), priority, affinityMask, realtime] {
        resetFloatEnvironment();
        setCurrentThreadName(name);
        applyAffinity(affinityMask);
        if (!realtime || !enterRealtime(realtimePriorityFor(priority))) applyPriority(priority);
        body();
    }));
}

const RealtimeScheduling& realtimeScheduling() {
    static const RealtimeScheduling probe = probeRealtime();
    return probe;
}

int realtimePriorityFor(int priority) {
    return std::clamp(priority, kPriorityNormal, kPriorityHighest) - kPriorityNormal + kRealtimeLowest;
}

bool raiseCallbackThread() {
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy != SCHED_OTHER) return false;
    return realtimeScheduling().granted && enterRealtime(kRealtimeCallback);
}

void setCurrentThreadPriority(int priority) { applyPriority(priority); }

void setCurrentThreadName(const std::string& name) {
    const std::string cut = name.substr(0, kMaxThreadNameLength);
    pthread_setname_np(pthread_self(), cut.c_str());
}

bool prioritiesInEffect() { return priorityProbe().raisingAllowed; }

int baselineNice() { return priorityProbe().baseline; }

int currentThreadId() { return static_cast<int>(gettid()); }

}  // namespace platform
