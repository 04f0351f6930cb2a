#pragma once
// Shared pieces of the parameter tests: an owner with a logger whose lines the
// test can read, text buffers, a header builder, and small checks on a
// parameter's change marks and on log lines.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "params/client_texts.h"
#include "params/param.h"
#include "params/param_owner.h"
#include "runtime/logger.h"

namespace paramtest {

class CapturingSink final : public QuendrixLogger::LogSink {
public:
    void write(const char* text, std::size_t length) override;
    void write(const QuendrixLogger::LogRecord& record) override;
    bool wantsText() const override { return false; }
    void flush() override {}

    // Waits up to `timeout` for a line that contains `part`.
    bool waitFor(const std::string& part, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    std::vector<std::string> lines();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

struct LogCapture {
    LogCapture();
    ~LogCapture();
    // Lets every line logged so far reach the sink; returns them.
    std::vector<std::string> drain();

    QuendrixLogger::Logger logger;
    std::shared_ptr<CapturingSink> sink;
};

struct ParamFixture {
    ParamHeader header(std::int32_t id, const char* name1 = nullptr, const char* name2 = nullptr,
                       const char* name3 = nullptr);

    LogCapture log;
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
