/*
 * Runs one job at a time on its own thread: post() stores the sample count and raises the job
 * semaphore, run() does the job and raises the done semaphore, waitDone() collects it. Each post
 * needs its waitDone() before the next one, because samples_ is a plain field.
 */
#include "codec/channel_worker.h"

#include "runtime/instance_config.h"

ChannelWorker::ChannelWorker(QuendrixInstanceConfig* config, std::function<void()> job, Hook hook)
    : config_(config), job_(std::move(job)), hook_(std::move(hook)) {
    thread_ = config_->startWorkerThread("QdrxDecoder", [this] { run(); }, config_->settings.highestPriority,
                                         platform::Scheduling::kRealtime);
}

ChannelWorker::~ChannelWorker() { stop(); }

void ChannelWorker::post(std::uint32_t samples) {
    samples_ = samples;
    jobSemaphore_.post();
}

bool ChannelWorker::waitDone() {
    doneSemaphore_.wait();
    return running_.load();
}

void ChannelWorker::stop() {
    // The exchange lets a single call through, so the thread is joined once even when the
    // destructor follows an explicit stop().
    if (!running_.exchange(false)) return;
    jobSemaphore_.cancel();
    doneSemaphore_.cancel();
    jobSemaphore_.post();
    thread_.join();
}

void ChannelWorker::run() {
    config_->logger.log(QuendrixLogger::kTrace, "Starting decoder worker thread");
    while (running_.load()) {
        if (hook_) hook_(Stage::kBeforeWait);
        jobSemaphore_.wait();
        // The wake may come from stop(), so the flag decides whether a job exists.
        if (!running_.load()) return;
        config_->logger.log(QuendrixLogger::kTrace, "Running decoder worker: {} samples to decode", samples_);
        job_();
        doneSemaphore_.post();
        if (hook_) hook_(Stage::kJobDone);
    }
    config_->logger.log(QuendrixLogger::kTrace, "Decoder worker thread stopped");
}
