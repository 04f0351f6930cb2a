#pragma once
// Looking through the log lines a test's instance recorded.

#include <string>
#include <vector>

#include "net/transport_test_support.h"

namespace nettest {

inline bool hasLine(const std::vector<LogEntry>& log, int level, const std::string& text) {
    for (const LogEntry& e : log) {
        if (e.level == level && e.text == text) return true;
    }
    return false;
}

}  // namespace nettest
