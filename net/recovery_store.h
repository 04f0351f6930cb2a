#pragma once
// What the packet intake needs of the redundancy decoder: it keeps normal
// packets and recovery rows, rebuilds lost packets from them and hands each
// rebuilt packet back to the intake through the callback it was made with.
// The intake calls it only from the packet-process thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "net/transport_headers.h"

namespace Networking {

class RecoveryStore {
public:
    // Re-enters the intake with a rebuilt packet (recovered set); true when it
    // was handed on to the receiver. `header` is prepared by the caller.
    using PacketCallback = std::function<bool(const std::uint8_t* data, std::uint32_t length, bool recovered,
                                              const std::int64_t& arrivalTime, VKS::Header& header,
                                              std::int32_t port)>;

    virtual ~RecoveryStore() = default;

    // A normal packet the intake handed on, kept for its redundancy block.
    virtual void storeNormalPacket(const std::uint8_t* data, std::uint32_t length, std::int32_t port,
                                   const VKS::Header& header) = 0;
    // One recovery row.
    virtual void acceptRecoveryPacket(const std::uint8_t* data, std::uint32_t length, const RecoveryHeader& header,
                                      std::int32_t port) = 0;
    // The block first in the store's index (lowest start timestamp in plain
    // order): its start and its end (start + duration * k - 1, not wrapped).
    // False when the store holds no block.
    virtual bool firstBlock(Timestamp& start, Timestamp& end) const = 0;
    // Releases that first block with its rows.
    virtual void releaseFirstBlock() = 0;
    // Drops every waiting normal packet with exactly this timestamp.
    virtual void releaseWaiting(Timestamp timestamp) = 0;
    // Forgets everything: the timestamp range moved.
    virtual void clear() = 0;
};

using RecoveryStoreFactory = std::function<std::unique_ptr<RecoveryStore>(RecoveryStore::PacketCallback)>;

// The store of a receiver without redundancy decoding: keeps nothing.
class NoRecoveryStore final : public RecoveryStore {
public:
    void storeNormalPacket(const std::uint8_t*, std::uint32_t, std::int32_t, const VKS::Header&) override {}
    void acceptRecoveryPacket(const std::uint8_t*, std::uint32_t, const RecoveryHeader&, std::int32_t) override {}
    bool firstBlock(Timestamp&, Timestamp&) const override { return false; }
    void releaseFirstBlock() override {}
    void releaseWaiting(Timestamp) override {}
    void clear() override {}
};

}  // namespace Networking
