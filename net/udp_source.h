#pragma once
// A UDP listening socket of the receiver: one local port, optionally a member
// of an IPv4 multicast group on a chosen interface.
//
// The socket is an IPv6 socket that also takes IPv4 datagrams as IPv4-mapped
// addresses, with broadcast reception and a 4,000,000-byte
// receive buffer (Linux caps that at net.core.rmem_max; a heavy stream may
// need the limit raised). When IPv6-only cannot be turned off it is an IPv4
// socket for the rest of its life. A multicast group makes it an IPv4 socket
// for as long as a group is asked for: without one it takes both families
// again, as it did at the start.
//
// When the system cannot make an IPv6 socket at all (IPv6 disabled in the
// kernel or absent from a container), the source says so once and is an IPv4
// socket from then on, like one whose IPv6-only flag cannot be cleared.
//
// Address re-use is set only on a socket that joins a multicast group, so
// that several receivers of one group can share its port; a unicast port held
// by another program gives a bind error instead of two sockets on one port,
// of which Linux would feed only the later one.
//
// A multicast member receives only the groups it joined itself: Linux would
// otherwise hand a wildcard-bound socket every group joined by any socket on
// the same port, so two decoders on one port would each play both streams.
//
// A port that another socket holds is not given up: the socket stays open and
// unbound, and its owner tries the port again (retry) until it is free. The
// failure is said once, then once a minute with the count of the attempts
// left out of the log; every attempt posts the status message again, so the
// message list keeps showing that the source listens on no port.
//
// Threads: the settings side opens, closes and re-joins the source, and the
// receive thread tries a busy port again, each while holding the receiver's
// source-list lock; the receive thread polls the handle
// it saw and reads through `receive`, which refuses a handle that was closed or
// replaced since (a closed descriptor number can come back for another file).

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "runtime/log_limiter.h"

class QuendrixInstanceConfig;

namespace Networking {

// How the sources make their sockets: ::socket unless a test installs another
// (one that refuses a family, say). Process-wide; install before any open.
using SocketFactory = int (*)(int domain, int type, int protocol);
void setSocketFactory(SocketFactory factory);  // nullptr: ::socket again

// The system's text for an errno value, without trailing line breaks.
std::string systemErrorText(int code);

class SocketManager {
public:
    explicit SocketManager(QuendrixInstanceConfig* config) : config_(config) {}
    virtual ~SocketManager();  // closes a socket that is still open
    SocketManager(const SocketManager&) = delete;
    SocketManager& operator=(const SocketManager&) = delete;

    enum Family : int { kFamilyUnset = 0, kFamilyIPv4 = 1, kFamilyIPv6 = 2 };

protected:
    QuendrixInstanceConfig* config_;
    bool open_ = false;
    int family_ = kFamilyUnset;
    int socket_ = -1;
};

class UdpSource final : public SocketManager {
public:
    static constexpr int kReceiveBufferBytes = 4'000'000;
    // How long a bind waits for the port a close of this source let go of: the
    // receive thread's wait ends within its poll time-out of a second at most.
    static constexpr std::chrono::milliseconds kReleaseWait{1500};

    // `clock` paces the reports of a port that stays busy.
    explicit UdpSource(QuendrixInstanceConfig* config, const platform::SteadyClock& clock = platform::systemSteadyClock())
        : SocketManager(config), clock_(clock) {}
    // Leaves the group and closes the socket.
    ~UdpSource() override;

    // The local port, as the decimal text the address lookup takes.
    void setPortText(std::string portText);
    const std::string& portText() const { return portText_; }

    // Resolves, creates the socket, sets its options, binds and joins a
    // requested group; reports every failure itself.
    void open();
    // Shuts the socket down and closes it, saying that it stopped listening
    // when it was bound; does nothing when it is closed.
    void close();
    // Asks for a group on an interface (empty: the system's choice). An empty
    // group leaves the current one. False only when an immediate join failed.
    bool joinMulticast(const std::string& group, const std::string& interface);
    bool subscribe();
    void leaveMulticast();
    // Opens again when the last open could not bind its port; nothing otherwise.
    void retry();

    bool listening() const { return listening_; }
    // The last open could not bind the port: it is to be tried again.
    bool waitingForPort() const { return waitingForPort_; }
    bool joined() const { return joined_; }
    int family() const { return family_; }

    // Receive-thread side. The handle to poll: false when the socket is closed.
    bool pollHandle(int& socket, std::uint64_t& generation) const;
    // Results of receive besides a byte count.
    static constexpr long kStale = -2;    // closed or replaced since it was polled
    static constexpr long kNothing = -3;  // nothing waiting after all
    // Reads one datagram without blocking into `buffer`. Returns the datagram's
    // full length (larger than `capacity` when it did not fit), -1 on a socket
    // error (errno set), or kStale / kNothing.
    long receive(std::uint64_t generation, std::uint8_t* buffer, std::size_t capacity, sockaddr_storage& sender);

private:
    void closeLocked();
    // No group in force: back to the family of the start, and a port of this
    // program's alone. `hadGroup`: a group was in force, and is said to be left.
    void listenWithoutGroup(bool hadGroup);
    void reportBindFailure(int code);

    const platform::SteadyClock& clock_;
    std::string portText_;
    std::string listeningPort_;  // the port of the last bind that succeeded
    // The port the last close let go of, while the next open has not bound it.
    std::string releasedPort_;
    bool listening_ = false;
    bool joined_ = false;
    bool multicastRequested_ = false;
    bool reuseAddress_ = false;  // the open socket was bound with SO_REUSEADDR
    // The family without a group: chosen by the first open, IPv4 for good once
    // IPv6 proved impossible.
    int unicastFamily_ = kFamilyUnset;
    bool waitingForPort_ = false;
    // The log lines of one busy port; a new port starts afresh.
    std::optional<LogLimiter> busyPortLimiter_;
    ip_mreq membership_{};
    std::string group_;  // the requested group as it was given
    // Guards socket_, open_ and generation_ against the receive thread's reads.
    mutable std::mutex ioMutex_;
    std::uint64_t generation_ = 0;
};

}  // namespace Networking
