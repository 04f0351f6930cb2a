#pragma once
// An exclusive lock on a file, held by this process for as long as the object
// lives. The system releases it when the process ends in any way, so a process
// that crashed or was killed never keeps the next one out. The lock file itself
// stays: its presence means nothing, only the lock does.
//
// The lock is a POSIX record lock: the system names the process that holds it.
// Such a lock is the process's, not the descriptor's: another lock on the same
// file from within the holding process succeeds, and closing any descriptor of
// the file in this process releases it. Open the file only through this class.

#include <string>
#include <sys/types.h>

namespace platform {

class ExclusiveFileLock {
public:
    enum class State { Held, HeldElsewhere, Failed };

    // Takes the lock on `path`, creating the file (mode 0600) when it is missing.
    // A symbolic link in its place is not followed: Failed with ELOOP.
    explicit ExclusiveFileLock(const std::string& path);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    State state() const { return state_; }
    // HeldElsewhere: the process that holds the lock; 0 when the system does
    // not say (a process of another PID namespace).
    pid_t holder() const { return holder_; }
    // Failed: the error number of the open or the lock.
    int error() const { return error_; }

private:
    int fd_ = -1;
    State state_ = State::Failed;
    pid_t holder_ = 0;
    int error_ = 0;
};

}  // namespace platform
