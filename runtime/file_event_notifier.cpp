/*
 * Signals stream state to the outside by creating or emptying a named file. Callers post codes
 * into a small ring under a mutex, and one worker thread takes them in order and touches the files
 * with the mutex released, so slow disk access does not hold up a post.
 */
#include "runtime/file_event_notifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folders.h"

FileEventNotifier::FileEventNotifier(QuendrixLogger::Logger& logger, FolderSource folder, bool run)
    : logger_(logger), folderSource_(std::move(folder)) {
    if (run) thread_ = platform::startThread("Notifier", [this] { this->run(); });
}

FileEventNotifier::~FileEventNotifier() {
    {
        // Changing the flag under the mutex keeps the worker from missing the wake-up between its
        // test and its wait.
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wakeUp_.notify_all();
    thread_.join();
}

bool FileEventNotifier::post(std::int32_t code) {
    bool stored = false;
    {
        std::lock_guard lock(mutex_);
        // One slot stays unused, so that equal indices can only mean an empty ring; it holds
        // kRingSize - 1 codes.
        if ((writeIndex_ + 1) % kRingSize != readIndex_) {
            events_[writeIndex_] = code;
            writeIndex_ = (writeIndex_ + 1) % kRingSize;
            stored = true;
        }
    }
    if (!stored) {
        logger_.error("Notification execution skipped: too many notifications");
        return false;
    }
    wakeUp_.notify_all();
    return true;
}

std::uint64_t FileEventNotifier::handledCount() const {
    std::lock_guard lock(mutex_);
    return handled_;
}

// Returns an empty string for an unknown code, an empty folder or a path over the limit. A slash
// is added only where the folder lacks one.
std::string FileEventNotifier::notificationPath(const std::string& folder, std::int32_t code) {
    const char* name = code == kStreamLost ? kNoStreamFile : code == kStreamOk ? kStreamOkFile : nullptr;
    if (name == nullptr || folder.empty()) return {};
    std::string path = folder;
    if (path.back() != '/') path += '/';
    path += name;
    if (path.size() > kMaxPathLength) return {};
    return path;
}

void FileEventNotifier::run() {
    folder_ = folderSource_ ? folderSource_() : std::string();
    for (;;) {
        std::int32_t code = 0;
        {
            std::unique_lock lock(mutex_);
            while (readIndex_ == writeIndex_) {
                if (!running_) return;
                wakeUp_.wait(lock);
            }
            // Stopping takes precedence over queued codes: those still in the ring are discarded.
            if (!running_) return;
            code = events_[readIndex_];
            readIndex_ = (readIndex_ + 1) % kRingSize;
        }
        handle(code);
        std::lock_guard lock(mutex_);
        // Counted after handling, and also for codes that wrote no file.
        ++handled_;
    }
}

void FileEventNotifier::handle(std::int32_t code) {
    if (code != kStreamLost && code != kStreamOk) return;
    // Without a folder, or with a path that would have to be cut, the file is
    // skipped: it must never land at the root or under a mangled name.
    if (folder_.empty()) {
        logger_.warning("Notification file not written: no user folder");
        return;
    }
    const std::string path = notificationPath(folder_, code);
    if (path.empty()) {
        logger_.warning("Notification file not written: path in {} too long", folder_);
        return;
    }
    // Nothing is written: the file's presence or fresh modification time is the signal.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        logger_.warning("Cannot write notification file {}: {}", path, platform::errorText(errno));
        return;
    }
    ::close(fd);
}
