/*
 * Opens a character device, puts a terminal into raw mode and reads it with a time-out. Opening
 * notes in the object's flags what it obtained, and closing uses them to undo the changes in
 * reverse before it drops the descriptor. A read waits in poll, then makes a single read call and
 * turns its outcome into a result code. The descriptor is -1 while nothing is open, which both
 * closing and reading test first.
 */
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int SerialPort::open(const std::string& path, bool setLine9600) {
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // errno is saved first because the close call may overwrite it.
        const int error = errno;
        ::close(fd);
        return error;
    }
    if (!S_ISCHR(info.st_mode)) {
        ::close(fd);
        return ENODEV;
    }
    // The member is set only after the checks, so a failed open leaves the object closed.
    fd_ = fd;
    // A character device that is no terminal skips this block and is read without any settings.
    if (::isatty(fd) == 1) {
        // Nobody else may open the line while the receiver is read from it.
        exclusive_ = ::ioctl(fd, TIOCEXCL) == 0;
        if (::tcgetattr(fd, &saved_) == 0) {
            savedValid_ = true;
            termios raw = saved_;
            ::cfmakeraw(&raw);
            raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
            raw.c_cflag |= CREAD | CLOCAL;
            // With VMIN and VTIME both 0 a read does not wait for bytes; the waiting is left to
            // poll.
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            if (setLine9600) {
                ::cfsetispeed(&raw, B9600);
                ::cfsetospeed(&raw, B9600);
                // The character size is a field of several bits, so it is cleared before CS8 is
                // put in.
                raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
                raw.c_cflag |= CS8;
            }
            // A line that refuses a setting is read as it is.
            if (::tcsetattr(fd, TCSANOW, &raw) != 0) modeError_ = errno;
        }
    }
    return 0;
}

void SerialPort::close() {
    if (fd_ < 0) return;
    if (savedValid_) {
        termios current{};
        if (::tcgetattr(fd_, &current) == 0) (void)::tcsetattr(fd_, TCSANOW, &saved_);
    }
    if (exclusive_) (void)::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    savedValid_ = false;
    exclusive_ = false;
    modeError_ = 0;
}

SerialPort::ReadResult SerialPort::read(char* buffer, std::size_t size, int timeoutMs, std::size_t& count,
                                        int& error) {
    count = 0;
    error = 0;
    if (fd_ < 0) {
        error = EBADF;
        return ReadResult::kError;
    }
    pollfd entry{fd_, POLLIN, 0};
    // A hang-up or error also makes poll return a positive count, so the read below finds out what
    // happened.
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0) {
        // A signal ends the wait early, so kTimeout can come back before timeoutMs has passed.
        if (errno == EINTR) return ReadResult::kTimeout;
        error = errno;
        return ReadResult::kError;
    }
    if (ready == 0) return ReadResult::kTimeout;
    const ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) {
        count = static_cast<std::size_t>(n);
        return ReadResult::kData;
    }
    if (n == 0) return ReadResult::kEndOfFile;
    if (errno == EAGAIN || errno == EINTR) return ReadResult::kTimeout;
    // A terminal whose master side has closed reports EIO once it hangs up.
    if (errno == EIO && (entry.revents & POLLHUP) != 0) return ReadResult::kEndOfFile;
    error = errno;
    return ReadResult::kError;
}

}  // namespace platform
