#include "web/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Web {

namespace {

constexpr std::chrono::milliseconds kDrainTime{250};
constexpr std::size_t kDrainLimit = 65536;

int millisecondsUntil(Connection::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Connection::Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
}

}  // namespace

Connection::Connection(int fd) : fd_(fd) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    timeval timeout{};
    timeout.tv_sec = kSendTimeout.count();
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Pages go out in many small writes; without this, Nagle and delayed
    // acknowledgements stall them. Refused on socket pairs, which is fine.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

ssize_t Connection::receive(std::uint8_t* into, std::size_t length, Clock::time_point deadline) {
    if (fd_ < 0) return -1;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        const ssize_t n = ::recv(fd_, into, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return n;
    }
}

bool Connection::send(const void* data, std::size_t length) {
    if (fd_ < 0 || failed_) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void Connection::closeGracefully() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + kDrainTime;
    std::uint8_t sink[4096];
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
        const ssize_t n = receive(sink, sizeof sink, deadline);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    close();
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    failed_ = false;
}

int Connection::release() {
    const int fd = fd_;
    fd_ = -1;
    failed_ = false;
    return fd;
}

}  // namespace Web
