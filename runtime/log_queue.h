#pragma once
// The logger's record queue, apart from logger.h so that the many files that
// only log need not compile Boost.Lockfree.

#include <boost/lockfree/queue.hpp>

#include "runtime/logger.h"

namespace QuendrixLogger {

// 256 records; one more push than that is refused (the queue keeps its dummy node apart).
class LogQueue : public boost::lockfree::queue<LogRecord, boost::lockfree::capacity<256>> {};

}  // namespace QuendrixLogger
