#pragma once
// Log lines on standard output, flushed one by one so that a watching terminal
// or service manager sees each line as soon as the consumer hands it over.

#include "runtime/logger.h"

namespace QuendrixLogger {

class StdoutLogSink final : public LogSink {
public:
    void write(const char* text, std::size_t length) override;
    void write(const LogRecord&) override {}
    bool wantsText() const override { return true; }
    void flush() override {}
};

}  // namespace QuendrixLogger
