#pragma once
// UDP reception of a receiver: the listening sources, a ring of 1024 datagram
// slots and the two threads around it.
//
// The receive thread waits on every open source at once and reads each
// datagram straight into the next free slot, with its arrival time and the
// port it came in on. The packet-process thread takes the filled slots in
// order, unwraps a protected datagram in place and hands it to the
// DatagramHandler given at construction; everything further (parsing,
// recovery, decoding) runs on that thread before the slot is freed. The ring
// holds 1024 datagrams, the one being processed included; beyond that the
// socket's own buffer keeps them, so a full ring never overwrites anything.
//
// Slots pass between the threads through two counting semaphores: the receive
// thread takes a free count before it reads, the process thread a filled count
// before it looks. Stop clears the running flag and then posts both (a post
// stays counted, so no wake-up is lost however the threads are placed), and
// wakes the receive thread out of its wait at once.
//
// A source whose port another socket held at its last attempt is opened again
// by the receive thread about once a second, at the start of a pass and under
// the source-list lock, as the settings side opens it.
//
// The handler is not owned and must outlive the threads. The destructor stops
// and joins them, so an owner that declares the receiver after the state its
// handler uses has them gone before any of that is destroyed. Nothing derives
// from the receiver: what a datagram leads to is the handler's alone.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log_limiter.h"
#include "platform/clock.h"
#include "net/stream_protection.h"
#include "platform/sync.h"
#include "platform/thread.h"

class QuendrixInstanceConfig;

namespace Networking {

class UdpSource;

// What the packet-process thread hands each datagram to. The receiver's calls
// come on that thread, one at a time, between start() and the end of stop().
class DatagramHandler {
public:
    // One unwrapped datagram. `data` points into its ring slot and stays valid
    // until the call returns.
    virtual void processPacket(const std::uint8_t* data, std::uint32_t length, const std::int64_t& arrivalTime,
                               std::int32_t port) = 0;

    // Whether the packet just processed passed the handler's own checks: a
    // datagram that only the pending stream key opened adopts that key only
    // then. A handler without checks vouches for every packet.
    virtual bool vouchedForLastPacket() const { return true; }
    // A datagram the stream keys could not open (protected stream, a key set).
    virtual void onUnopenedDatagram(std::uint32_t /*length*/, std::int32_t /*port*/) {}

protected:
    ~DatagramHandler() = default;
};

struct PacketSlot {
    static constexpr std::size_t kBytes = 4096;

    std::uint8_t data[kBytes] = {};
    std::atomic<std::int32_t> size{0};  // 0: free
    std::int64_t arrivalTime = 0;       // steady nanoseconds, taken right after the read
    std::int32_t port = 0;              // of the source that read it
};

class Receiver final {
public:
    static constexpr std::uint32_t kSlotCount = 1024;  // a power of two
    static constexpr std::size_t kMaxWatchedSockets = 64;
    static constexpr int kWaitMilliseconds = 1000;
    // How often the receive thread tries a port that another socket holds.
    static constexpr std::int64_t kPortRetryNs = 1'000'000'000;

    Receiver(QuendrixInstanceConfig* config, DatagramHandler& handler, const platform::SteadyClock& clock = platform::systemSteadyClock());
    ~Receiver();  // stops the threads
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Starts the receive thread, then the packet-process thread, with an empty
    // ring. A second start while running is refused with a log line.
    void start();
    // Stops and joins both threads and releases every source. Returns within a
    // moment of the call, whatever the threads are doing.
    void stop();
    bool running() const { return running_.load(); }
    // Datagrams stored in the ring since the last start (a read-out for tests).
    std::uint64_t datagramsStored() const { return writePosition_.load(std::memory_order_relaxed); }

    // The settings side. A new source, listening nowhere yet; returns its id.
    int addSource();
    // The id of the newest source; when there is none, one is added first.
    int firstDestinationId();
    // Closes the source and opens it again on `port`; false for an unknown id.
    bool setSourcePort(int id, int port);
    // Closes the source's socket, which stays closed until a port is set;
    // false for an unknown id.
    bool closeSource(int id);
    // Whether a source could not bind its port at its last attempt (another
    // socket holds it); the receive thread tries such a port again about once
    // a second.
    bool waitingForPort();
    // Joins a multicast group (empty: leaves it); false for an unknown id, or
    // when an immediate join failed.
    bool setSourceMulticast(int id, const std::string& group, const std::string& interface);

    // For tests of the ring: the index of the slot a processPacket `data` came from.
    std::ptrdiff_t slotIndexOf(const std::uint8_t* data) const;

private:
    struct SourceNode {
        int id;
        std::shared_ptr<UdpSource> source;
        std::int32_t port;
    };
    struct Watched {
        std::shared_ptr<UdpSource> source;
        std::int32_t port = 0;
        int socket = -1;
        std::uint64_t generation = 0;
    };

    void receiveLoop();
    void retryBusyPortsLocked();  // under sourcesMutex_
    // Reads one datagram of a readable source into the ring: the bytes stored
    // (0 for a failed read, which still travels on as an empty slot), 0 as well
    // when nothing was read, or -1 when the slot is still occupied.
    int receiveOne(const Watched& watched);
    void processLoop();
    void wakeReceiveThread();
    void drainWakeups();
    void noteOversized(long length, std::int32_t port, std::int64_t now);

    QuendrixInstanceConfig* config_;
    DatagramHandler& handler_;
    const platform::SteadyClock& clock_;
    std::atomic<int> nextSourceId_{0};
    std::vector<SourceNode> sources_;  // newest first
    std::mutex sourcesMutex_;
    std::atomic<std::uint64_t> writePosition_{0};  // written by the receive thread only
    std::atomic<bool> running_{false};
    platform::Thread receiveThread_;
    std::mutex startStopMutex_;
    StreamDecryptor decryptor_;
    std::array<PacketSlot, kSlotCount> slots_;
    platform::Semaphore freeSlots_;
    platform::Semaphore filledSlots_;
    platform::Thread processThread_;
    int wakeFd_ = -1;  // an eventfd that ends the receive thread's wait
    std::array<Watched, kMaxWatchedSockets> watched_;  // the receive thread's own
    std::int64_t lastPortRetryNs_ = 0;                 // the receive thread's own
    // The receive thread's reports of what datagrams cause, one a second each.
    LogLimiter receiveLimiter_{clock_};
    // Datagrams longer than a slot, reported at most once a second.
    std::int64_t oversizedReportedAt_ = 0;
    std::uint32_t oversizedSinceReport_ = 0;
    bool oversizedEverReported_ = false;
};

}  // namespace Networking
