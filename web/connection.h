#pragma once
// One TCP connection of the web port, as a worker serves it: blocking sends
// that never raise SIGPIPE and give up after 10 s without progress, receives
// with a deadline, and a close that lets the peer read the whole answer.
//
// Stopping the server wakes a worker blocked here by shutting the socket down
// (never by closing it: only the owner closes, so a descriptor number is never
// reused under another thread's feet).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace Web {

class Connection {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSendTimeout{10};

    Connection() = default;
    // Takes `fd` over: makes it blocking, with the send time-out and no Nagle delay.
    explicit Connection(int fd);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }

    // Up to `length` bytes: the count, 0 when the peer has ended, -1 on an
    // error or when `deadline` passes first.
    ssize_t receive(std::uint8_t* into, std::size_t length, Clock::time_point deadline);

    // Sends every byte. After a failure (peer gone, 10 s without progress)
    // this and every later send do nothing: an answer to a vanished browser
    // is dropped, never retried.
    bool send(const void* data, std::size_t length);
    bool send(std::string_view text) { return send(text.data(), text.size()); }
    bool failed() const { return failed_; }

    // Ends our side, reads what the peer still sends for a short while (so
    // unread request bytes do not turn the close into a reset that destroys
    // the answer), then closes.
    void closeGracefully();
    void close();
    // Hands the descriptor back (to the acceptor's list) without closing it.
    int release();

private:
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace Web
