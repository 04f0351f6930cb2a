#pragma once
// One TCP connection of the web port, as a worker serves it: sends that never
// raise SIGPIPE and give up after 10 s without progress or when the whole
// answer has taken longer than its budget (a floor plus a time per byte, so a
// reader that takes a few bytes now and then cannot hold a worker for ever),
// receives with a deadline, and a close that lets the peer read the whole
// answer.
//
// While sends are held, they only collect the bytes: a handler that runs under
// the settings lock builds its answer that way, and the worker sends it once
// the lock is released.
//
// Stopping the server wakes a worker blocked here by shutting the socket down
// (never by closing it: only the owner closes, so a descriptor number is never
// reused under another thread's feet).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace web {

// The time a whole answer may take: `floor`, and one second more for each
// `bytesPerSecond` bytes sent.
struct SendBudget {
    std::chrono::milliseconds floor{10000};
    std::size_t bytesPerSecond = 65536;
};

class Connection {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSendTimeout{10};

    Connection() = default;
    // Takes `fd` over: no Nagle delay. The answer's budget starts with its first send.
    explicit Connection(int fd) : Connection(fd, SendBudget{}) {}
    Connection(int fd, SendBudget budget);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }

    // Up to `length` bytes: the count, 0 when the peer has ended, -1 on an
    // error or when `deadline` passes first.
    ssize_t receive(std::uint8_t* into, std::size_t length, Clock::time_point deadline);

    // Sends every byte. After a failure (peer gone, 10 s without progress,
    // the budget spent) this and every later send do nothing: an answer to a
    // vanished or stalling browser is dropped, never retried.
    bool send(const void* data, std::size_t length);
    bool send(std::string_view text) { return send(text.data(), text.size()); }
    bool failed() const { return failed_; }

    // From now on sends collect their bytes instead of sending them.
    void holdSends();
    // Ends the holding and sends what was collected; false when that fails.
    bool sendHeld();

    // Ends our side, reads what the peer still sends for a short while (so
    // unread request bytes do not turn the close into a reset that destroys
    // the answer), then closes.
    void closeGracefully();
    void close();
    // Hands the descriptor back (to the acceptor's list) without closing it.
    int release();

private:
    bool sendNow(const std::uint8_t* bytes, std::size_t length);

    int fd_ = -1;
    bool failed_ = false;
    SendBudget budget_;
    bool sending_ = false;
    Clock::time_point started_{};
    std::uint64_t sent_ = 0;
    bool holding_ = false;
    std::vector<std::uint8_t> held_;
};

}  // namespace web
