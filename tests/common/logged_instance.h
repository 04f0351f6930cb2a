#pragma once
// An instance configuration whose log a test can read and wait for while the
// threads under test run, for the tests of runtime/ and every folder above it.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "runtime/instance_config.h"

namespace qxtest {

class LoggedInstance {
public:
    // Logging may start later (enableLogging): the log queue is lossy when
    // flooded, so a test that logs much before the line it looks for starts it late.
    explicit LoggedInstance(QuendrixInstanceConfig::Options options = {}, bool logging = true)
        : config(std::move(options)), sink(std::make_shared<RecordingSink>()) {
        config.logger.addSink(sink);
        if (logging) config.logger.enable();
    }
    ~LoggedInstance() { config.logger.shutdown(); }
    LoggedInstance(const LoggedInstance&) = delete;
    LoggedInstance& operator=(const LoggedInstance&) = delete;

    void enableLogging() { config.logger.enable(); }

    // Every line logged so far, once the logger has handed it on. Stops the
    // logger: call it once, at the end.
    std::vector<LogEntry> drainLog() {
        config.logger.shutdown();
        return sink->entries();
    }
    // The lines the sink has seen by now (the consumer thread may lag behind).
    std::vector<LogEntry> recordedLog() const { return sink->entries(); }
    // Waits (at most `seconds`) until a line that is exactly `text` has been recorded.
    bool waitForLine(const std::string& text, double seconds = 5.0) const {
        return sink->waitForLine(text, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
    }
    // Waits until the logger has handed on everything logged so far.
    bool settle() { return qxtest::settle(config.logger, *sink); }

    QuendrixInstanceConfig config;
    std::shared_ptr<RecordingSink> sink;
};

}  // namespace qxtest
