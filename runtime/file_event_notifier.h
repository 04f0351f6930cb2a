#pragma once
// Notification files that let other programs on the same machine notice that
// the stream was lost or has come back: "quendrix_receiving_no_stream.notify"
// is created anew, empty, each time the stream is declared lost, and
// "quendrix_receiving_stream_ok.notify" each time packets arrive again. Only
// their existence and modification time carry information; they are never
// deleted.
//
// The threads that notice the change only post an event code into a small ring;
// the notifier's own thread takes the codes in order and touches the files, so
// no file operation ever runs on a reception thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/thread.h"
#include "runtime/logger.h"

class FileEventNotifier {
public:
    enum Event : std::int32_t {
        kStreamLost = 0,
        kStreamOk = 1,
    };
    static constexpr int kRingSize = 16;  // one place stays free: 15 pending codes at most
    static constexpr std::size_t kMaxPathLength = 254;
    static constexpr const char* kNoStreamFile = "quendrix_receiving_no_stream.notify";
    static constexpr const char* kStreamOkFile = "quendrix_receiving_stream_ok.notify";

    // Gives the folder the files go into; asked once, on the notifier's thread
    // as it starts.
    using FolderSource = std::function<std::string()>;

    // Without `run`, no thread takes the codes: they stay pending.
    FileEventNotifier(QuendrixLogger::Logger& logger, FolderSource folder, bool run = true);
    // Stops the thread (codes still pending are not handled) and joins it.
    ~FileEventNotifier();
    FileEventNotifier(const FileEventNotifier&) = delete;
    FileEventNotifier& operator=(const FileEventNotifier&) = delete;

    // Queues an event code; never touches the file system. False when 15 codes
    // are already pending and this one is dropped.
    bool post(std::int32_t code);

    // Codes taken from the ring and handled so far (for supervision and tests).
    std::uint64_t handledCount() const;

    // The file a code creates inside `folder`, or empty when the code creates
    // none, the folder is empty or the path would not fit.
    static std::string notificationPath(const std::string& folder, std::int32_t code);

private:
    void run();
    void handle(std::int32_t code);

    QuendrixLogger::Logger& logger_;
    FolderSource folderSource_;
    std::string folder_;  // the notifier thread's own

    bool running_ = true;  // guarded by mutex_, so a stop cannot slip past a wait
    mutable std::mutex mutex_;
    std::condition_variable wakeUp_;
    int readIndex_ = 0;
    int writeIndex_ = 0;
    std::int32_t events_[kRingSize] = {};
    std::uint64_t handled_ = 0;

    platform::Thread thread_;  // last: started once everything above exists
};
