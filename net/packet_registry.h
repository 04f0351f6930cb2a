#pragma once
// The intake's memory of the normal packets of the last nine seconds: it finds
// duplicates, forgets a timestamp nine seconds after its packet arrived (and
// lets the redundancy store drop its waiting copies then), and once playback
// has passed a packet, or it is nine seconds old, accounts for it in timestamp
// order: a hole before it is reported as missed samples, a packet that ends
// where the previous one ended as a double stream.
//
// Fixed capacity (8192 entries per container, inside the object); used only
// on the packet-process thread.

#include <boost/container/flat_set.hpp>
#include <boost/container/static_vector.hpp>

#include <cstdint>
#include <functional>

#include "runtime/timestamp.h"

class LogLimiter;
class QuendrixInstanceConfig;

namespace Networking {

struct PacketTrackEntry {
    Timestamp timestamp = 0;
    std::int64_t arrival = 0;  // steady nanoseconds
    Timestamp end = 0;         // (timestamp + duration) mod 2^32: the timestamp that follows the packet
};

// "a lies after b" for two entries: on the timestamp circle while they arrived
// less than 9 s apart, by plain value otherwise.
bool compareEntryTimestamps(const PacketTrackEntry& a, const PacketTrackEntry& b);
// "a arrived after b".
bool compareEntryTimes(const PacketTrackEntry& a, const PacketTrackEntry& b);

class PacketRegistry {
public:
    static constexpr std::size_t kCapacity = 8192;
    static constexpr double kHoldSeconds = 9.0;

    using PlaybackPosition = std::function<Timestamp()>;
    using WaitingRelease = std::function<void(Timestamp)>;

    // `playback` gives the playback position each time an entry is examined;
    // `releaseWaiting` drops the redundancy store's waiting copies of a timestamp.
    // `limiter` (optional) keeps the buffer-full report to one a second.
    PacketRegistry(QuendrixInstanceConfig* config, PlaybackPosition playback, WaitingRelease releaseWaiting,
                   LogLimiter* limiter = nullptr);

    // Adds a packet; when a container is full it is reported and not added.
    void registerPacket(Timestamp timestamp, std::uint64_t duration, std::int64_t arrival);
    // Expires and accounts for what is due at `now`.
    void trackPacket(std::int64_t now);
    bool contains(Timestamp timestamp) const;
    // Empties everything; the next accounted packet is compared with `rangeStart`.
    void reset(Timestamp rangeStart);

    std::size_t size() const { return registered_.size(); }
    Timestamp lastEnd() const { return lastEnd_; }

private:
    using Queue = boost::container::static_vector<PacketTrackEntry, kCapacity>;
    using TimestampSet =
        boost::container::flat_set<Timestamp, std::less<Timestamp>, boost::container::static_vector<Timestamp, kCapacity>>;

    QuendrixInstanceConfig* config_;
    LogLimiter* limiter_;
    PlaybackPosition playback_;
    WaitingRelease releaseWaiting_;
    Queue arrivalQueue_;    // heap, earliest arrival on top
    Queue timestampQueue_;  // heap, earliest timestamp on top
    TimestampSet registered_;
    Timestamp lastEnd_ = 0;
};

}  // namespace Networking
