/*
 * Prints text up to its terminator, since the length goes unused.
 */
#include "runtime/stdout_log_sink.h"

#include <cstdio>

namespace QuendrixLogger {

void StdoutLogSink::write(const char* text, std::size_t /*length*/) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace QuendrixLogger
