#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

flock wholeFile(short type) {
    flock region{};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;  // to the end, however long the file grows
    return region;
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    // The holder may let go between the refused lock and the question who
    // holds it: then the lock is tried again.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        flock region = wholeFile(F_WRLCK);
        if (::fcntl(fd_, F_SETLK, &region) == 0) {
            state_ = State::Held;
            return;
        }
        if (errno != EACCES && errno != EAGAIN) break;
        flock holder = wholeFile(F_WRLCK);
        if (::fcntl(fd_, F_GETLK, &holder) != 0) break;
        if (holder.l_type != F_UNLCK) {
            state_ = State::HeldElsewhere;
            holder_ = holder.l_pid > 0 ? holder.l_pid : 0;
            break;
        }
    }
    if (state_ == State::Failed) error_ = errno != 0 ? errno : EAGAIN;
    ::close(fd_);
    fd_ = -1;
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
