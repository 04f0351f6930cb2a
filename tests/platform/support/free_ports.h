#pragma once
// Ports for a test's own servers. Ports the system hands out to outgoing
// connections and unbound senders (32768 and up on Linux) can be taken by
// another test between the check here and the server's bind, so these pick
// below that range: a port no socket holds right now.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace testports {

// A socket of `type` bound to `port` without address re-use, or -1 when the
// port is taken: UDP on every address, IPv4 and IPv6 alike (as the decoder
// binds its stream port), TCP on loopback.
inline int bindPort(int type, int port) {
    const bool udp = type == SOCK_DGRAM;
    const int fd = ::socket(udp ? AF_INET6 : AF_INET, type, 0);
    if (fd < 0) return -1;
    bool bound = false;
    if (udp) {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (!bound) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a socket of `type` could take `port` now.
inline bool portFree(int type, int port) {
    const int fd = bindPort(type, port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

inline int freePortOf(int type) {
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> below(20000, 32767);
    for (;;) {
        const int port = below(pick);
        if (portFree(type, port)) return port;
    }
}

inline int freeTcpPort() { return freePortOf(SOCK_STREAM); }
inline int freeUdpPort() { return freePortOf(SOCK_DGRAM); }

}  // namespace testports
