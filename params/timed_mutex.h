#pragma once
// A mutex whose lock can wait with a time limit: the settings load and save
// wait at most 10 s for the model, the wave producer at most 500 ms for a
// display column. Built on a plain mutex and a condition variable so that
// every wait is one the thread checkers understand.

#include <chrono>
#include <condition_variable>
#include <mutex>

class TimedMutex {
public:
    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock() {
        std::unique_lock guard(mutex_);
        free_.wait(guard, [this] { return !locked_; });
        locked_ = true;
    }

    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    template <typename Rep, typename Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        std::unique_lock guard(mutex_);
        if (!free_.wait_for(guard, timeout, [this] { return !locked_; })) return false;
        locked_ = true;
        return true;
    }

    void unlock() {
        {
            std::lock_guard guard(mutex_);
            locked_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool locked_ = false;
};
