// CPU time of this process's threads, read from /proc by thread name.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace platformtest {

// User plus system time, in clock ticks, of each thread name of the process;
// threads that share a name are summed.
inline std::map<std::string, long> threadCpuTicks() {
    std::map<std::string, long> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::ifstream stat(task.path() / "stat");
        std::string name, line;
        if (!std::getline(comm, name) || !std::getline(stat, line)) continue;  // the thread has ended
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));  // fields 3 onwards
        std::string field;
        for (int number = 3; number < 14; ++number) fields >> field;
        long user = 0, system = 0;
        fields >> user >> system;  // fields 14 and 15
        out[name] += user + system;
    }
    return out;
}

}  // namespace platformtest
