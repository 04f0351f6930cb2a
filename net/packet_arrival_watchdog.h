#pragma once
// The arrival watchdog tells the user, the status object and the notification
// files when packets stop arriving in the timestamp range and when they come
// back. The intake calls packetArrived for every packet it hands on; a timer
// thread polls once a second and calls onTimeout for as long as no packet has
// come for 5 whole seconds.
//
// States (receiving, armed): the receiver's start arms it, its stop disarms
// it. An outage is announced once on the way in (log line, optional "no
// stream" file) and once on the way out (log line, optional "stream ok" file);
// the status object hears of every second of it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread.h"

class QuendrixInstanceConfig;

namespace Networking {

// A polling timer with its own thread: every second it works out the whole
// seconds since the last reset and calls onTimeout once they reach the limit.
class Timer {
public:
    Timer(QuendrixInstanceConfig* config, std::int32_t limitSeconds, const platform::SteadyClock& clock);
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    virtual void onTimeout() = 0;
    virtual void reset();

    // One poll, as the thread makes it every second.
    void tick();
    std::int64_t elapsedSeconds() const { return elapsedSeconds_.load(); }

protected:
    // A derived timer starts the thread once it is built, and stops it in its
    // own destructor, so the thread never calls into a half-built or
    // half-destroyed object.
    void startThread(std::int32_t priority);
    void stopThread();

    QuendrixInstanceConfig* config_;
    const platform::SteadyClock& clock_;

private:
    void run();

    std::atomic<bool> running_{false};
    const std::int32_t limitSeconds_;
    std::atomic<std::int64_t> lastReset_;
    std::atomic<std::int64_t> elapsedSeconds_{0};
    std::mutex sleepMutex_;
    std::condition_variable sleepCondition_;
    platform::Thread thread_;
};

class PacketArrivalWatchDog final : public Timer {
public:
    static constexpr std::int32_t kTimeoutSeconds = 5;

    // With `runThread` false nothing polls by itself; tests call tick().
    PacketArrivalWatchDog(QuendrixInstanceConfig* config, const platform::SteadyClock& clock, bool runThread = true);
    ~PacketArrivalWatchDog() override;

    void onTimeout() override;
    // For every packet handed to the receiver (rebuilt ones included).
    void packetArrived();
    void setArmed(bool armed) { armed_.store(armed); }

    bool receiving() const { return receiving_.load(); }
    bool armed() const { return armed_.load(); }
    // Datagrams from the listened port since the last accepted packet.
    void countUselessPacket() { uselessPacketCount_.fetch_add(1); }

private:
    std::atomic<bool> receiving_{true};
    std::atomic<bool> announceFirst_{true};
    std::atomic<bool> armed_{false};
    const std::int32_t timeoutSeconds_ = kTimeoutSeconds;
    std::atomic<std::int32_t> uselessPacketCount_{0};
};

}  // namespace Networking
