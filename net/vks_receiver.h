#pragma once
// The packet-transport receiver. For every datagram the packet-process thread
// unwraps, it decides whether its port is the one listened to, separates normal
// packets from recovery rows, places each normal packet against the playback
// position on the composite timeline, moves the timestamp range when the
// stream has moved, drops out-of-range, duplicate and late packets, registers
// the rest, tells the arrival watchdog and hands a PacketRecord to its consumer.
// Normal packets handed on, and every recovery row, also go to the redundancy
// store, whose rebuilt packets come back through handlePacket.
//
// Timestamp classes (P the playback position, W nine seconds of composite):
//   0 in range     T within W ahead of P (T = P and T = P + W included)
//   4 late         T within W behind P
//   otherwise the packet is out of range, and
//   3 discard      while the player still holds audio, or when a move is not allowed yet
//   2 near player  T within W of the player's own position: accepted as it is
//   1 move range   no audio held and at least 6 s since the last move
// The stream's first packet after construction or stop moves the range to
// itself whatever the player holds, once the next packet confirms it.
//
// Anyone can send datagrams to the port, so nothing a single datagram says is
// taken on trust. A range move, a port switch, the stream's first packet and
// an in-range packet that does not follow the stream (neither the packet after
// the last one nor on its packet grid) wait for a second packet from the same
// port that directly precedes or follows them (timestamp + duration); until
// then they are held, not played, and they must look like packets (samples, no
// more than the decoder takes, the pilot word). A recovery row counts only
// within a confirmed range, for a block on the stream's packet grid with its
// packet duration, that ends within twice the Delay ahead of the playback
// position: what a foreign row can touch is its own block.
//
// A protected stream is held to more: its check byte is one byte, so about one
// stray datagram in 256 opens. There a datagram touches nothing (port, range,
// registry, recovery rows, decode contexts) before its header, its lengths and
// its sample count have passed, and a row must also be whole (k, m, row and
// length as the format allows).
//
// Ownership and threads. The intake owns its ring (Networking::Receiver) and
// is the ring's DatagramHandler: processPacket, vouchedForLastPacket and
// onUnopenedDatagram come on the ring's packet-process thread, and so does
// every call into the PacketConsumer given at construction (the decoding
// receiver, which the intake does not own and which must outlive it) - or all
// of them on the thread of a caller that feeds processPacket itself. The ring
// is declared last, so its threads are gone before the state they call into;
// the destructor stops it as stop() does.

#include <cstdint>
#include <memory>
#include <string>

#include "net/packet_arrival_watchdog.h"
#include "runtime/log_limiter.h"
#include "runtime/packet_record.h"
#include "net/transport_headers.h"
#include "net/packet_registry.h"
#include "net/protected_stream_sign.h"
#include "net/networking_receiver.h"
#include "net/recovery_store.h"
#include "platform/clock.h"

// What the intake hands accepted packets to, and asks about the playback
// position: the receiver that decodes. Its calls come on the thread that runs
// processPacket.
class PacketConsumer {
public:
    virtual void onPacket(const PacketRecord& record) = 0;
    virtual Timestamp playbackTimestamp() = 0;  // where playout expects to continue
    virtual Timestamp playerPosition() = 0;     // the position the player's output last reported
    virtual bool hasBufferedAudio() = 0;        // the player's output ring still holds samples
    virtual void moveTo(Timestamp timestamp) = 0;

protected:
    ~PacketConsumer() = default;
};

class VKSReceiver final : public Networking::DatagramHandler {
public:
    enum TimestampClass : std::int32_t {
        kInRange = 0,
        kMoveRange = 1,
        kNearPlayer = 2,
        kDiscard = 3,
        kLate = 4,
    };

    struct Options {
        bool runArrivalTimer = true;                     // off: tests drive the watchdog's tick
        Networking::RecoveryStoreFactory recoveryStore;  // none: nothing is kept for recovery
    };

    VKSReceiver(QuendrixInstanceConfig* config, PacketConsumer& consumer) : VKSReceiver(config, consumer, Options{}) {}
    // `clock` times arrivals, the intake's rules and the watchdog.
    VKSReceiver(QuendrixInstanceConfig* config, PacketConsumer& consumer, Options options,
                const platform::SteadyClock& clock = platform::systemSteadyClock());
    ~VKSReceiver();
    VKSReceiver(const VKSReceiver&) = delete;
    VKSReceiver& operator=(const VKSReceiver&) = delete;

    // Starts reception and arms the watchdog.
    void start();
    // Stops reception, disarms the watchdog and lets the next packet move the range.
    void stop();
    bool running() const { return ring_.running(); }
    std::uint64_t datagramsStored() const { return ring_.datagramsStored(); }

    // The ring's settings side (see Networking::Receiver).
    int addSource() { return ring_.addSource(); }
    int firstDestinationId() { return ring_.firstDestinationId(); }
    bool setSourcePort(int id, int port) { return ring_.setSourcePort(id, port); }
    bool closeSource(int id) { return ring_.closeSource(id); }
    bool waitingForPort() { return ring_.waitingForPort(); }
    bool setSourceMulticast(int id, const std::string& group, const std::string& interface) {
        return ring_.setSourceMulticast(id, group, interface);
    }

    // One unwrapped datagram (the packet-process thread's call; public so that a
    // datagram can be fed without a socket).
    void processPacket(const std::uint8_t* data, std::uint32_t length, const std::int64_t& arrivalTime,
                       std::int32_t port) override;
    // A normal packet: true when it was handed to onPacket. `header` comes
    // value-initialised and is filled here. Rebuilt packets enter here too.
    bool handlePacket(const std::uint8_t* data, std::uint32_t length, bool recovered, const std::int64_t& arrivalTime,
                      VKS::Header& header, std::int32_t port);
    TimestampClass classifyTimestamp(Timestamp timestamp);
    bool mayMoveRange();
    void moveRange(Timestamp timestamp);

    Networking::PacketArrivalWatchDog& watchdog() { return watchdog_; }
    bool vouchedForLastPacket() const override { return lastPlausible_; }
    void onUnopenedDatagram(std::uint32_t length, std::int32_t port) override;
    const Networking::PacketRegistry& registry() const { return registry_; }
    std::int32_t currentPort() const { return currentPort_; }

private:
    static constexpr int kHeldPackets = 32;

    // A packet waiting for the one that confirms it.
    struct HeldPacket {
        bool valid = false;
        std::uint8_t data[Networking::PacketSlot::kBytes] = {};
        std::uint32_t length = 0;
        std::int64_t arrivalTime = 0;
        std::int32_t port = 0;
        Timestamp timestamp = 0;
        std::uint32_t duration = 0;
    };
    // The last packet handed on, whose packet grid the stream follows.
    struct StreamGrid {
        bool valid = false;
        Timestamp timestamp = 0;
        std::uint32_t duration = 0;
    };

    // parseHeader with the reports of a refused packet.
    bool parseHeader(const std::uint8_t* data, std::uint32_t length, VKS::Header& header, bool recovered,
                     std::int32_t port);
    bool protectedStream() const;
    // A datagram that does not carry this decoder's stream key (limited).
    void reportForeignKey(std::uint32_t length, std::int32_t port);
    // Datagrams that come as a protected stream's while protection is not in force.
    void reportProtectedWhileOff(std::int32_t port);
    // A packet dropped out of range: tells another stream on the port.
    void noteDroppedPacket(const VKS::Header& header, std::int32_t port);
    // A normal packet to the intake and, when handed on, to the recovery store.
    void acceptNormalPacket(const std::uint8_t* data, std::uint32_t length, const std::int64_t& arrivalTime,
                            std::int32_t port);
    // Whether a datagram can be a packet of a stream at all (samples, within
    // the decoder's limit, its blocks and the pilot word present).
    bool plausiblePacket(const VKS::Header& header, const std::uint8_t* data, std::uint32_t length) const;
    // A whole row as the format allows: the protected stream's check.
    bool plausibleRow(const RecoveryHeader& header, std::uint32_t length) const;
    // On the packet grid of the last packet handed on.
    bool onTheGrid(Timestamp timestamp) const;
    bool followsTheStream(const VKS::Header& header) const;
    bool rowOfTheStream(const RecoveryHeader& header, std::int32_t port) const;
    // Whether a packet would start, move or re-place the stream, or switch the port.
    bool needsConfirmation(const VKS::Header& header, std::int32_t port);
    // Holds such a packet, or hands it on with the held one it confirms.
    void holdOrConfirm(const std::uint8_t* data, std::uint32_t length, const std::int64_t& arrivalTime,
                       std::int32_t port, const VKS::Header& header);
    void forgetHeldPackets();
    TimestampClass placeTimestamp(Timestamp timestamp, bool logged);
    bool mayMoveRange(bool logged);
    std::uint32_t windowSamples() const;
    double secondsSinceMove() const;
    void releaseOldRecoveryBlocks(Timestamp playback);

    QuendrixInstanceConfig* config_;
    PacketConsumer& consumer_;
    const platform::SteadyClock& steadyClock_;
    // Reports that datagrams from outside can cause, one a second each
    // (packet-process thread only).
    LogLimiter lineLimiter_{steadyClock_};
    // Reports of a condition that lasts: once, then once a minute with the count.
    LogLimiter standingLimiter_{steadyClock_, LogLimiter::kOnceAMinute};
    std::int32_t currentPort_ = 0;
    bool everMoved_ = false;  // no move yet: the time rules do not hold the first one back
    std::int64_t lastMoveTime_ = 0;
    bool rangeResetPending_ = true;
    std::unique_ptr<HeldPacket[]> held_ = std::make_unique<HeldPacket[]>(kHeldPackets);
    int nextHeld_ = 0;
    StreamGrid grid_;
    StreamGrid lastDropped_;         // the last packet dropped out of range
    bool handedOnSinceDrop_ = false;  // a packet was handed on since then
    bool lastPlausible_ = false;  // the last packet passed the protected stream's checks
    ProtectedStreamSign protectedSign_;  // whether overrunning datagrams are a protected stream's
    Networking::PacketArrivalWatchDog watchdog_;
    Networking::PacketRegistry registry_;  // reports through lineLimiter_
    // Its rebuilt packets call back into the above.
    std::unique_ptr<Networking::RecoveryStore> recovery_;
    // Declared last so it goes first: its threads call into all of the above.
    Networking::Receiver ring_;
};
