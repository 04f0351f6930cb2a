/*
 * Measures the time since the last accepted packet on a timer thread and turns it into one
 * announcement when an outage starts and one when it ends. startThread runs a loop of tick and a
 * one-second sleep; tick calls onTimeout, while packetArrived comes from the intake and sets the
 * clock back. The two sides share atomics, and the mutex serves just the sleep and the stop.
 */
#include "net/packet_arrival_watchdog.h"

#include <chrono>

#include "runtime/instance_config.h"

namespace Networking {

Timer::Timer(QuendrixInstanceConfig* config, std::int32_t limitSeconds, const platform::SteadyClock& clock)
    : config_(config), clock_(clock), limitSeconds_(limitSeconds), lastReset_(clock.nanoseconds()) {}

Timer::~Timer() { stopThread(); }

void Timer::reset() { lastReset_.store(clock_.nanoseconds()); }

void Timer::tick() {
    // Whole seconds, rounded down: 4.9 s gives 4 and stays below a limit of 5.
    const std::int64_t elapsed = (clock_.nanoseconds() - lastReset_.load()) / 1'000'000'000;
    elapsedSeconds_.store(elapsed);
    if (elapsed >= limitSeconds_) onTimeout();
}

void Timer::startThread(std::int32_t priority) {
    running_.store(true);
    thread_ = config_->startWorkerThread("ArrivalTimer", [this] { run(); }, priority);
}

void Timer::stopThread() {
    {
        // Changed under the mutex so that the stop cannot fall between run's check and its wait;
        // the wake-up would then be lost for a second.
        std::lock_guard lock(sleepMutex_);
        running_.store(false);
    }
    sleepCondition_.notify_all();
    // The derived and the base destructor both stop the thread; the second call finds nothing to
    // join.
    if (thread_.joinable()) thread_.join();
}

void Timer::run() {
    std::unique_lock lock(sleepMutex_);
    while (running_.load()) {
        lock.unlock();
        tick();
        lock.lock();
        // Sleeps a second, but a stop ends the sleep at once.
        sleepCondition_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return !running_.load(); });
    }
}

PacketArrivalWatchDog::PacketArrivalWatchDog(QuendrixInstanceConfig* config, const platform::SteadyClock& clock,
                                             bool runThread)
    : Timer(config, kTimeoutSeconds, clock) {
    if (runThread) startThread(config->settings.normalPriority);
}

PacketArrivalWatchDog::~PacketArrivalWatchDog() { stopThread(); }

void PacketArrivalWatchDog::packetArrived() {
    if (announceFirst_.exchange(false)) config_->logger.log(QuendrixLogger::kInfo, "Receiving packets.");
    if (!receiving_.load() && armed_.load()) {
        const std::int32_t useless = uselessPacketCount_.load();
        if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->reportStreamBack(elapsedSeconds(), useless);
        if (config_->settings.notifyOnOk.load()) config_->notifier.post(FileEventNotifier::kStreamOk);
        config_->logger.log(QuendrixLogger::kInfo,
                            "Receiving packets again (received {} useless packets in the meantime).", useless);
    }
    uselessPacketCount_.store(0);
    receiving_.store(true);
    reset();
}

void PacketArrivalWatchDog::onTimeout() {
    if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->reportNoPackets(elapsedSeconds());
    bool wasReceiving = true;
    // The exchange succeeds for one poll per outage, so later polls stay silent.
    if (armed_.load() && receiving_.compare_exchange_strong(wasReceiving, false)) {
        if (config_->settings.notifyOnDrop.load()) config_->notifier.post(FileEventNotifier::kStreamLost);
        config_->logger.warning("No packets in timestamp range received for at least {} seconds!", timeoutSeconds_);
        announceFirst_.store(false);
    }
}

}  // namespace Networking
