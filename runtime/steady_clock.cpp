/*
 * Serves the platform's steady nanoseconds through one shared, stateless object, which the first
 * call creates even when threads race.
 */
#include "runtime/steady_clock.h"

#include "platform/clock.h"

namespace {
class SystemSteadyClock final : public SteadyClock {
public:
    std::int64_t nanoseconds() const override { return static_cast<std::int64_t>(platform::steadyNanoseconds()); }
};
}  // namespace

const SteadyClock& systemSteadyClock() {
    static const SystemSteadyClock clock;
    return clock;
}

