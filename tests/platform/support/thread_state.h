// Where this process's threads are blocked, read from /proc by thread name:
// lets a test wait until a worker has gone back to its wait instead of
// sleeping for a while and hoping it has.
#pragma once

#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace platformtest {

// The system call numbers of the waits a worker blocks in.
#if defined(SYS_poll)
inline constexpr std::initializer_list<long> kPollCalls = {SYS_poll, SYS_ppoll};
#else
inline constexpr std::initializer_list<long> kPollCalls = {SYS_ppoll};
#endif
inline constexpr std::initializer_list<long> kFutexCalls = {SYS_futex};

// Whether a thread named `name` is blocked right now in one of the system calls
// `calls` (a thread that runs, or waits outside a system call, is not).
inline bool threadBlockedIn(const std::string& name, std::initializer_list<long> calls) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        if (!std::getline(comm, taskName) || taskName != name) continue;
        std::ifstream syscall(task.path() / "syscall");
        std::string first;
        if (!(syscall >> first) || first == "running") continue;
        try {
            const long number = std::stol(first);
            for (const long call : calls) {
                if (number == call) return true;
            }
        } catch (const std::exception&) {
        }
    }
    return false;
}

}  // namespace platformtest
