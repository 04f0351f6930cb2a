#include "runtime/logging_setup.h"

#include <memory>

#include "runtime/log_tracer.h"
#include "runtime/stdout_log_sink.h"

namespace QuendrixLogger {

void setupLogging(Logger& logger, const std::string& logFolder, std::int32_t logFolderLimitMiB,
                  const platform::Clock& clock, std::int64_t logFileLimitBytes) {
    auto stdoutSink = std::make_shared<StdoutLogSink>();
    stdoutSink->minLevel = kInfo;

    auto tracer = std::make_shared<LogTracer>(clock);
    tracer->minLevel = kDebug;

    // Opens nothing yet: the folder is made, pruned and the first file opened by the first line.
    auto fileSink = std::make_shared<FileLogSink>(logFolder, kLogFilePrefix, logFolderLimitMiB, clock, logFileLimitBytes);
    fileSink->minLevel = kTrace;

    tracer->addSink(fileSink);
    logger.addSink(stdoutSink);
    logger.addSink(tracer);
    // Last: the consumer must never see a half-built chain.
    logger.enable();
}

}  // namespace QuendrixLogger
