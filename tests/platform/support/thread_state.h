// Where this process's threads are blocked, read from /proc by thread name:
// lets a test wait until a worker has gone back to its wait instead of
// sleeping for a while and hoping it has.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

#include "common/wait.h"

namespace platformtest {

// The system call numbers of the waits a worker blocks in.
#if defined(SYS_poll)
inline constexpr std::initializer_list<long> kPollCalls = {SYS_poll, SYS_ppoll};
#else
inline constexpr std::initializer_list<long> kPollCalls = {SYS_ppoll};
#endif
inline constexpr std::initializer_list<long> kFutexCalls = {SYS_futex};

namespace thread_state_detail {
inline bool blockedIn(const std::filesystem::path& task, std::initializer_list<long> calls) {
    std::ifstream syscall(task / "syscall");
    std::string first;
    if (!(syscall >> first) || first == "running") return false;
    try {
        const long number = std::stol(first);
        for (const long call : calls) {
            if (number == call) return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}
}  // namespace thread_state_detail

// Whether the thread `tid` of this process is blocked right now in one of the
// system calls `calls` (a thread that runs, or waits outside a system call, is not).
inline bool taskBlockedIn(pid_t tid, std::initializer_list<long> calls) {
    return thread_state_detail::blockedIn(std::filesystem::path("/proc/self/task") / std::to_string(tid), calls);
}

// Waits up to `limit` until the thread `tid` is blocked in one of `calls`;
// false when it never was.
inline bool waitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return qxtest::waitUntil([&] { return taskBlockedIn(tid, calls); }, limit);
}

// The same for a thread named `name` (any one of that name).
inline bool threadBlockedIn(const std::string& name, std::initializer_list<long> calls) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        if (std::getline(comm, taskName) && taskName == name && thread_state_detail::blockedIn(task.path(), calls)) {
            return true;
        }
    }
    return false;
}

}  // namespace platformtest
