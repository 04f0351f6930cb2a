#pragma once
// The GPS state of the GPS-synchronised output as the web read-outs show it.
// The output keeps its own block and publishes a copy after each audio
// callback; the parameter model reads the published copy on a web thread.

#include <cstdint>
#include <mutex>

struct GpsStatus {
    bool nmeaOk = false;
    bool pulsesPresent = false;
    bool pulsesMatchNmea = false;
    bool pulsesReliable = false;
    bool pulseLevel = false;
    std::int32_t lockState = 0;  // 0 nothing to sync to, 1 locked, 2..4 adjusting
    bool loopbackLocked = false;
    bool streamHasGps = false;
    float pulseInterval = 0.0f;        // samples between pulses
    float loopbackDelay = 0.0f;        // seconds
    // Seconds since the last loop-back burst candidate, or since the
    // measurement was switched on again. It starts high so that the read-out
    // shows "No info" rather than an initial estimate of nothing.
    float secondsSinceBurst = 3600.0f;
    float burstPosition = 0.0f;        // seconds
    // The loop-back reference came and has stopped coming, or did not come
    // within 3 s of the measurement being switched on again: the output keeps
    // the delay it measured last.
    bool loopbackReferenceLost = false;
    std::uint32_t nmeaSecondAtPulse = 0;
    std::uint32_t nmeaSecond = 0;
    std::int32_t secondsToLock = 0;
    std::uint32_t streamSecondMatched = 0;
    std::uint32_t streamSecond = 0;
    float resampleDeviation = 0.0f;
    float bufferFilling = 0.0f;        // seconds
};

// The published copy. The audio callback never waits for it: when a reader
// holds the copy at that moment, that callback's update is skipped and the next
// one (a few milliseconds later) lands instead.
class GpsStatusStore {
public:
    void publish(const GpsStatus& status) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock.owns_lock()) status_ = status;
    }
    // Always lands; for threads that may wait.
    void store(const GpsStatus& status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    GpsStatus load() const {
        std::lock_guard lock(mutex_);
        return status_;
    }

private:
    mutable std::mutex mutex_;
    GpsStatus status_{};
};
