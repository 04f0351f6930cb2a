#include "net/udp_source.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/instance_config.h"

namespace Networking {

namespace {

// A failure the user must see: a status message and a log line of the same
// text, a warning (type 1) at level 3, an error (type 2) at level 4.
template <typename... Args>
void report(QuendrixInstanceConfig* config, std::int32_t type, fmt::format_string<const Args&...> format,
            const Args&... args) {
    postStatusMessage(config->statusMessages, type, format, args...);
    config->logger.log(type == kStatusWarning ? QuendrixLogger::kWarning : QuendrixLogger::kError, format, args...);
}

bool setFlag(int socket, int level, int option) {
    const int on = 1;
    return ::setsockopt(socket, level, option, &on, sizeof on) == 0;
}

// At most the first 65 characters of an address text, as the text conversion takes them.
bool parseIPv4(const std::string& text, in_addr& out) {
    const std::string head = text.substr(0, 65);
    in_addr parsed{};
    if (::inet_pton(AF_INET, head.c_str(), &parsed) != 1) return false;
    out = parsed;
    return true;
}

std::atomic<SocketFactory> socketFactory{nullptr};

int makeSocket(int domain, int type, int protocol) {
    const SocketFactory factory = socketFactory.load();
    return factory != nullptr ? factory(domain, type, protocol) : ::socket(domain, type, protocol);
}

}  // namespace

void setSocketFactory(SocketFactory factory) { socketFactory.store(factory); }

std::string systemErrorText(int code) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    std::string result = text != nullptr ? text : "";
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
}

SocketManager::~SocketManager() {
    if (open_ && socket_ >= 0) ::close(socket_);
    open_ = false;
    socket_ = -1;
}

UdpSource::~UdpSource() {
    if (joined_) leaveMulticast();
    if (open_) close();
}

void UdpSource::setPortText(std::string portText) {
    if (portText != portText_) busyPortLimiter_.reset();
    portText_ = std::move(portText);
}

void UdpSource::open() {
    if (socket_ >= 0) close();  // never leak a socket that is still open
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = family_ == kFamilyIPv4 ? AF_INET : family_ == kFamilyIPv6 ? AF_INET6 : AF_UNSPEC;
    addrinfo* addresses = nullptr;
    const int lookup = ::getaddrinfo(nullptr, portText_.c_str(), &hints, &addresses);
    if (lookup != 0) {
        report(config_, kStatusError, "Failed getting address info: {}", std::string(::gai_strerror(lookup)));
        listening_ = false;
        waitingForPort_ = false;
        return;
    }

    // The passive lookup lists the IPv4 wildcard first on Linux; one IPv6 socket
    // takes both families, so it is chosen whenever the lookup offers IPv6.
    if (family_ == kFamilyUnset) {
        family_ = kFamilyIPv4;
        for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
            if (a->ai_family == AF_INET6) family_ = kFamilyIPv6;
        }
        unicastFamily_ = family_;
    }

    int fd = makeSocket(family_ == kFamilyIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && family_ == kFamilyIPv6) {
        // The family stays IPv4 from here on, so this is said once per source.
        const int code = errno;
        report(config_, kStatusWarning, "IPV6 socket cannot be created, switching to IPV4 only. Error {} ({})",
               systemErrorText(code), code);
        family_ = kFamilyIPv4;
        unicastFamily_ = kFamilyIPv4;
        fd = makeSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An earlier IPv6-only lookup offers no IPv4 address to bind.
        const bool hasIpv4 = [&] {
            for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
                if (a->ai_family == AF_INET) return true;
            }
            return false;
        }();
        if (!hasIpv4) {
            ::freeaddrinfo(addresses);
            addresses = nullptr;
            hints.ai_family = AF_INET;
            if (::getaddrinfo(nullptr, portText_.c_str(), &hints, &addresses) != 0) addresses = nullptr;
        }
    } else if (fd >= 0 && family_ == kFamilyIPv6) {
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            const int code = errno;
            report(config_, kStatusWarning, "IPV6_V6ONLY cannot be turned off, switching to IPV4 only. Error {} ({})",
                   systemErrorText(code), code);
            ::close(fd);
            family_ = kFamilyIPv4;
            unicastFamily_ = kFamilyIPv4;
            fd = makeSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
    }
    {
        std::lock_guard lock(ioMutex_);
        socket_ = fd;
        open_ = fd >= 0;
        ++generation_;
    }
    if (!open_) {
        report(config_, kStatusError, "Cannot bind socket, socket is not open for port {}", portText_);
        listening_ = false;
        waitingForPort_ = false;
        ::freeaddrinfo(addresses);
        return;
    }

    // Address re-use only for a group: several receivers of one multicast
    // stream may share its port. On a unicast port it would let a second
    // program bind the same port and take the datagrams meant for this one.
    reuseAddress_ = multicastRequested_;
    if (reuseAddress_ && !setFlag(fd, SOL_SOCKET, SO_REUSEADDR)) {
        const int code = errno;
        report(config_, kStatusError, "Failed to enable SO_REUSEADDR {} ({})", systemErrorText(code), code);
    }
    if (!setFlag(fd, SOL_SOCKET, SO_BROADCAST)) {
        const int code = errno;
        report(config_, kStatusError, "Failed to enable SO_BROADCAST {} ({})", systemErrorText(code), code);
    }
    const int bufferBytes = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes) != 0) {
        const int code = errno;
        report(config_, kStatusError, "Failed to set socket receive buffer size to {} bytes: {} ({})",
               kReceiveBufferBytes, systemErrorText(code), code);
    }

    const int socketFamily = family_ == kFamilyIPv6 ? AF_INET6 : AF_INET;
    bool bound = false;
    int bindError = EAFNOSUPPORT;
    // A socket this source closed a moment ago holds its port until the receive
    // thread's wait on it has ended, which the shutdown wakes at once: bound
    // again on the same port, it is waited for a little, never reported busy.
    const bool reopening = !releasedPort_.empty() && releasedPort_ == portText_;
    const auto patience = std::chrono::steady_clock::now() + kReleaseWait;
    for (;;) {
        for (const addrinfo* a = addresses; a != nullptr && !bound; a = a->ai_next) {
            if (a->ai_family != socketFamily) continue;  // an IPv6 socket takes IPv4 through its own wildcard
            if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
                bound = true;
            } else {
                bindError = errno;
            }
        }
        if (bound || !reopening || bindError != EADDRINUSE || std::chrono::steady_clock::now() >= patience) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    releasedPort_.clear();
    ::freeaddrinfo(addresses);

    waitingForPort_ = !bound;
    listening_ = bound;
    if (bound) {
        listeningPort_ = portText_;
        busyPortLimiter_.reset();
        // The stream port is a line the user must find: never lost to a full log queue.
        config_->logger.logWaitingForRoom(QuendrixLogger::kInfo, "Now listening on port {}", portText_);
        if (multicastRequested_) subscribe();
    } else {
        reportBindFailure(bindError);
    }
}

void UdpSource::reportBindFailure(int code) {
    // Most often another program holds the port: say where to choose another.
    static constexpr char kText[] =
        "Could not bind socket for port {}: {} ({}); to listen on another port, set Korvan Quendrix Port= under "
        "[Korvan Quendrix Decoder] in the settings file or Port under Qdrx in the web interface";
    const std::string reason = systemErrorText(code);
    // Every attempt counts up the message list's line, which thus stays (or
    // comes back after a clear) for as long as the port is busy.
    postStatusMessage(config_->statusMessages, kStatusError, kText, portText_, reason, code);
    if (!busyPortLimiter_) busyPortLimiter_.emplace(clock_, LogLimiter::kOnceAMinute);
    busyPortLimiter_->error(config_->logger, kText, portText_, reason, code);
}

void UdpSource::retry() {
    if (waitingForPort_) open();
}

void UdpSource::closeLocked() {
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
    }
    // The handle goes with the socket, so no later close can reach a
    // descriptor number the system has handed out again.
    socket_ = -1;
    open_ = false;
    ++generation_;
}

void UdpSource::close() {
    {
        std::lock_guard lock(ioMutex_);
        closeLocked();
    }
    // Only a port that was listened on is said to stop.
    if (listening_) {
        config_->logger.log(QuendrixLogger::kInfo, "Stopped listening on port {}", listeningPort_);
        releasedPort_ = listeningPort_;
    }
    listening_ = false;
    waitingForPort_ = false;
    joined_ = false;  // the membership ends with the socket
}

bool UdpSource::subscribe() {
    if (!multicastRequested_) return false;
    // Only the groups this socket joins, not every group joined on its port.
    const int off = 0;
    if (::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) {
        const int code = errno;
        report(config_, kStatusWarning, "Failed to disable IP_MULTICAST_ALL {} ({})", systemErrorText(code), code);
    }
#ifdef IPV6_MULTICAST_ALL
    if (family_ == kFamilyIPv6) ::setsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off);
#endif
    if (::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership_, sizeof membership_) == 0) {
        joined_ = true;
        return true;
    }
    const int code = errno;
    report(config_, kStatusWarning, "Could not subscribe to multicast address {}: {} ({})", group_,
           systemErrorText(code), code);
    return false;
}

bool UdpSource::joinMulticast(const std::string& group, const std::string& interface) {
    // An empty group is no subscription: it leaves the group there was.
    const bool hadGroup = multicastRequested_;
    if (!group.empty()) {
        config_->logger.log(QuendrixLogger::kInfo, "Subscribing to multicast address {} at interface {}", group,
                            interface);
    }
    if (joined_) leaveMulticast();
    if (group.empty()) {
        listenWithoutGroup(hadGroup);
        return true;
    }

    if (!parseIPv4(group, membership_.imr_multiaddr) || !IN_MULTICAST(ntohl(membership_.imr_multiaddr.s_addr))) {
        // Nothing to join: the socket goes on receiving what is sent to its port.
        report(config_, kStatusWarning, "Could not subscribe to multicast address {}: not an IPv4 multicast address",
               group);
        listenWithoutGroup(hadGroup);
        return false;
    }
    group_ = group;
    bool reopen = false;
    if (family_ != kFamilyIPv4) {
        config_->logger.log(QuendrixLogger::kInfo, "Switching to IPV4...");
        family_ = kFamilyIPv4;
        reopen = true;
    }
    if (interface.empty()) {
        membership_.imr_interface.s_addr = htonl(INADDR_ANY);
    } else {
        parseIPv4(interface, membership_.imr_interface);
    }
    multicastRequested_ = true;
    if (!listening_) return true;  // the next open joins

    // A socket bound without address re-use is opened again with it.
    if (reopen || !reuseAddress_) {
        close();
        open();
        if (!joined_) return false;  // said by the open
    } else if (!subscribe()) {
        return false;
    }
    config_->logger.log(QuendrixLogger::kInfo, "Subscribed to multicast address {} on nic {}", group, interface);
    return true;
}

void UdpSource::listenWithoutGroup(bool hadGroup) {
    multicastRequested_ = false;
    // An adapter chosen while no group is set changes nothing worth a line.
    if (hadGroup) config_->logger.log(QuendrixLogger::kInfo, "Left multicast address {}", group_);
    // An IPv4 socket was needed for the group only: the stream may come over
    // IPv6 as well again.
    const bool familyBack = family_ != unicastFamily_;
    if (familyBack) {
        config_->logger.log(QuendrixLogger::kInfo, "Switching back to IPV6 and IPV4...");
        family_ = unicastFamily_;
    }
    // A socket waiting for its port takes the change with its next attempt.
    if (listening_ && (familyBack || reuseAddress_)) {
        close();
        open();
    }
}

void UdpSource::leaveMulticast() {
    multicastRequested_ = false;
    config_->logger.log(QuendrixLogger::kInfo, "Unsubscribing multicast");
    if (::setsockopt(socket_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership_, sizeof membership_) == 0) {
        joined_ = false;
        return;
    }
    const int code = errno;
    report(config_, kStatusError, "Could not leave multicast group: {} ({})", systemErrorText(code), code);
}

bool UdpSource::pollHandle(int& socket, std::uint64_t& generation) const {
    std::lock_guard lock(ioMutex_);
    socket = socket_;
    generation = generation_;
    return open_ && socket_ >= 0;
}

long UdpSource::receive(std::uint64_t generation, std::uint8_t* buffer, std::size_t capacity,
                        sockaddr_storage& sender) {
    std::lock_guard lock(ioMutex_);
    if (generation != generation_ || !open_ || socket_ < 0) return kStale;
    iovec part{buffer, capacity};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // MSG_TRUNC makes the call return the datagram's full length: Linux would
    // otherwise cut a long datagram to the buffer without a word.
    const ssize_t n = ::recvmsg(socket_, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kNothing;
    return static_cast<long>(n);
}

}  // namespace Networking
