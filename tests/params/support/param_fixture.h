#pragma once
// Shared pieces of the parameter tests: an owner with a logger whose lines the
// test can read, text buffers, a header builder, and small checks on a
// parameter's change marks and on log lines.

#include <chrono>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "params/client_text_buffers.h"
#include "params/param.h"
#include "params/param_owner.h"

namespace paramtest {

// How long a test waits for a line the parameter code logs.
inline constexpr std::chrono::milliseconds kLogWait{2000};

struct ParamFixture {
    ParamHeader header(std::int32_t id, const char* name1 = nullptr, const char* name2 = nullptr,
                       const char* name3 = nullptr);

    qxtest::CapturedLog log;
    ParamOwner owner{&log.logger};
    ClientTextBuffers texts;
};

// Takes the parameter's change marks of every client column.
inline void clearMarks(Param& p) {
    for (int c = 0; c < kChangeColumns; ++c) p.takeClientChanged(c);
}

// Whether any of `lines` contains `part`.
inline bool anyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& line : lines) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace paramtest
