#include "net/protected_stream_sign.h"

bool ProtectedStreamSign::overrunArrived(std::int32_t port, std::int64_t now) {
    // A pause, another port or a clock that went back starts a new run.
    if (!running_ || port != port_ || now < lastNs_ || now - lastNs_ > kLongestGapNs) {
        running_ = true;
        port_ = port;
        firstNs_ = now;
    }
    lastNs_ = now;
    return now - firstNs_ >= kHoldsAfterNs;
}
