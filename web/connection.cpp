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

namespace web {

namespace {

// After an answer, what the client still sends (a body nobody reads) is read
// away for a moment before the socket closes: closing on unread bytes resets
// the connection, and a reset can destroy the answer before the client has
// read it. The time bounds what a client can hold a worker for; the byte
// limit is above any body sent with a head here, and a body beyond it is the
// client's own loss.
constexpr std::chrono::milliseconds kDrainTime{250};
constexpr std::size_t kDrainLimit = 1 << 20;

int millisecondsUntil(Connection::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Connection::Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
}

}  // namespace

Connection::Connection(int fd, SendBudget budget) : fd_(fd), budget_(budget) {
    // Waits are done with poll, each against its deadline: the socket itself never blocks.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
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
    if (holding_) {
        held_.insert(held_.end(), bytes, bytes + length);
        return true;
    }
    return sendNow(bytes, length);
}

bool Connection::sendNow(const std::uint8_t* bytes, std::size_t length) {
    // The budget runs from the first byte sent: building the answer is not the reader's doing.
    if (!sending_) {
        sending_ = true;
        started_ = Clock::now();
    }
    const std::uint64_t total = sent_ + length;
    const auto budget = budget_.floor + std::chrono::milliseconds(
                                            total * 1000 / std::max<std::size_t>(budget_.bytesPerSecond, 1));
    const auto deadline = started_ + budget;
    auto progressDeadline = Clock::now() + kSendTimeout;
    while (length > 0) {
        const ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, millisecondsUntil(std::min(deadline, progressDeadline)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0) continue;
            // No room within the time left: the peer does not read, or reads too slowly.
            failed_ = true;
            return false;
        }
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
        sent_ += static_cast<std::uint64_t>(n);
        progressDeadline = Clock::now() + kSendTimeout;
    }
    return true;
}

void Connection::holdSends() {
    holding_ = true;
    held_.clear();
}

bool Connection::sendHeld() {
    holding_ = false;
    std::vector<std::uint8_t> bytes;
    bytes.swap(held_);
    if (bytes.empty()) return !failed_;
    return send(bytes.data(), bytes.size());
}

void Connection::closeGracefully() {
    if (fd_ < 0) return;
    if (failed_) {
        close();
        return;
    }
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
    if (fd_ >= 0 && failed_) {
        // An answer given up on (too slow a reader, or gone): what the system
        // still holds of it is dropped, not trickled out after we are done.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    failed_ = false;
    holding_ = false;
    held_.clear();
}

int Connection::release() {
    const int fd = fd_;
    fd_ = -1;
    failed_ = false;
    holding_ = false;
    held_.clear();
    return fd;
}

}  // namespace web
