#include "platform/last_error.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform {

namespace {
// Writers are rare (start-up failures, crash reports) and may be on any thread;
// a lock keeps a reader from seeing half of two texts.
std::mutex lastErrorMutex;
char lastError[kLastErrorCapacity] = {};
}  // namespace

void setLastErrorText(std::string_view text) noexcept {
    const std::size_t length = std::min(text.size(), kLastErrorCapacity - 1);
    std::lock_guard<std::mutex> lock(lastErrorMutex);
    std::memcpy(lastError, text.data(), length);
    lastError[length] = '\0';
}

std::string lastErrorText() {
    std::lock_guard<std::mutex> lock(lastErrorMutex);
    return std::string(lastError);
}

}  // namespace platform
