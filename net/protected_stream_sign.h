#pragma once
// Whether the datagrams whose flags overrun them come as a protected stream's
// do. With protection off, a protected stream's ciphertext is read as packet
// flags, and about every other datagram then announces more than it holds; a
// stray datagram does the same by chance, about every other random one. So
// one such datagram, or a few spread ones, tells nothing: the sign holds only
// once they have come from one port for a few seconds at a stream's pace
// (none later than half a second after the one before) while no packet of a
// plain stream was handed on. Following "switch protection on" while a plain
// stream plays would drop that stream.
//
// The intake's packet-process thread owns it; times are steady nanoseconds.

#include <cstdint>

class ProtectedStreamSign {
public:
    static constexpr std::int64_t kHoldsAfterNs = 3'000'000'000;
    static constexpr std::int64_t kLongestGapNs = 500'000'000;

    // A datagram from `port` whose flags overrun it arrived at `now`; true
    // when the run it belongs to is a protected stream's.
    bool overrunArrived(std::int32_t port, std::int64_t now);
    // A packet of a plain stream was handed on: the datagrams before it were
    // strays beside that stream.
    void plainPacketHandedOn() { running_ = false; }

private:
    bool running_ = false;
    std::int32_t port_ = 0;
    std::int64_t firstNs_ = 0;  // the run's first datagram
    std::int64_t lastNs_ = 0;   // its latest one
};
