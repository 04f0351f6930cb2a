#pragma once
// An instance configuration whose log lines and user messages a test can read
// and wait for while the threads under test run.

#include <memory>

#include "runtime/instance_config.h"
#include "runtime/logger.h"
#include "runtime/support/waitable_sink.h"

namespace sctest {

using LogEntry = logtest::LogEntry;
using RecordingSink = logtest::WaitableSink;

// A configuration with logging on and every log line recorded.
struct TestInstance {
    TestInstance() {
        config = std::make_unique<QuendrixInstanceConfig>();
        sink = std::make_shared<RecordingSink>();
        config->logger.addSink(sink);
        config->logger.enable();
    }
    ~TestInstance() { config->logger.shutdown(); }

    std::unique_ptr<QuendrixInstanceConfig> config;
    std::shared_ptr<RecordingSink> sink;
};

}  // namespace sctest
