#pragma once
// Wires a logger to its outputs and switches it on:
//   logger -> standard output (info and worse)
//          -> trace buffer (everything) -> log file (trace replays, info and worse)
// Log calls made before this are dropped.

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "runtime/file_log_sink.h"
#include "runtime/logger.h"

namespace QuendrixLogger {

inline constexpr const char* kLogFilePrefix = "quendrix";

void setupLogging(Logger& logger, const std::string& logFolder,
                  std::int32_t logFolderLimitMiB = FileLogSink::kDefaultFolderLimitMiB,
                  const platform::Clock& clock = platform::systemClock(),
                  std::int64_t logFileLimitBytes = FileLogSink::kDefaultFileLimitBytes);

}  // namespace QuendrixLogger
