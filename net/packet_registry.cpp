/*
 * Keeps recent packets in two heaps and a set: one heap expires them by arrival, the other
 * accounts for them in timestamp order, and the set answers the duplicate question. registerPacket
 * fills all three, and trackPacket drains the heaps independently, so their sizes can differ.
 * lastEnd_ links one accounted packet to the next and shows holes between them.
 */
#include "net/packet_registry.h"

#include <algorithm>
#include <cmath>

#include "runtime/log_limiter.h"
#include "runtime/instance_config.h"

namespace Networking {

bool compareEntryTimestamps(const PacketTrackEntry& a, const PacketTrackEntry& b) {
    const double apart = static_cast<double>(a.arrival - b.arrival) / 1e9;
    // Packets nine or more seconds apart in arrival may belong to different passes round the
    // circle, so their plain values are compared.
    if (std::fabs(apart) >= PacketRegistry::kHoldSeconds) return a.timestamp > b.timestamp;
    return timestamp::isAfter(a.timestamp, b.timestamp);
}

// The standard heap puts its greatest element in front; with "later" as the order, the earliest
// arrival is there.
bool compareEntryTimes(const PacketTrackEntry& a, const PacketTrackEntry& b) { return a.arrival > b.arrival; }

PacketRegistry::PacketRegistry(QuendrixInstanceConfig* config, PlaybackPosition playback,
                               WaitingRelease releaseWaiting, LogLimiter* limiter)
    : config_(config), limiter_(limiter), playback_(std::move(playback)), releaseWaiting_(std::move(releaseWaiting)) {}

void PacketRegistry::registerPacket(Timestamp timestamp, std::uint64_t duration, std::int64_t arrival) {
    // All three are tested before any is changed, so a full container cannot leave a packet in
    // some of them and missing from the others.
    if (arrivalQueue_.size() == kCapacity || timestampQueue_.size() == kCapacity || registered_.size() == kCapacity) {
        if (limiter_ != nullptr) {
            limiter_->post(config_->statusMessages, kStatusFault, "Packet buffer full - failed to register packet ({}, {}, {})",
                           arrivalQueue_.size(), timestampQueue_.size(), registered_.size());
            limiter_->critical(config_->logger, "Packet buffer full - failed to register packet ({}, {}, {})",
                               arrivalQueue_.size(), timestampQueue_.size(), registered_.size());
        } else {
            postStatusMessage(config_->statusMessages, kStatusFault,
                              "Packet buffer full - failed to register packet ({}, {}, {})", arrivalQueue_.size(),
                              timestampQueue_.size(), registered_.size());
            config_->logger.critical("Packet buffer full - failed to register packet ({}, {}, {})",
                                     arrivalQueue_.size(), timestampQueue_.size(), registered_.size());
        }
        return;
    }
    // The end wraps with the circle: timestamp 4294967040 with duration 512 ends at 256, which is
    // where the next packet starts.
    const PacketTrackEntry entry{timestamp, arrival,
                                 static_cast<std::uint32_t>(timestamp::low32(timestamp) + static_cast<std::uint32_t>(duration))};
    arrivalQueue_.push_back(entry);
    std::push_heap(arrivalQueue_.begin(), arrivalQueue_.end(), compareEntryTimes);
    timestampQueue_.push_back(entry);
    std::push_heap(timestampQueue_.begin(), timestampQueue_.end(), compareEntryTimestamps);
    registered_.insert(timestamp);
}

void PacketRegistry::trackPacket(std::int64_t now) {
    while (!arrivalQueue_.empty()) {
        const PacketTrackEntry& top = arrivalQueue_.front();
        const double age = static_cast<double>(now - top.arrival) / 1e9;
        // The earliest arrival is in front, so the loop can stop at the first young entry. An
        // entry whose timestamp has already left the set is removed whatever its age.
        if (age < kHoldSeconds && registered_.count(top.timestamp) != 0) break;
        // `top` refers into the queue, so its timestamp is used here and in the erase before
        // pop_heap moves the entries.
        releaseWaiting_(top.timestamp);
        registered_.erase(top.timestamp);
        std::pop_heap(arrivalQueue_.begin(), arrivalQueue_.end(), compareEntryTimes);
        arrivalQueue_.pop_back();
    }

    while (!timestampQueue_.empty()) {
        const PacketTrackEntry top = timestampQueue_.front();
        const Timestamp playback = playback_();
        const double age = static_cast<double>(now - top.arrival) / 1e9;
        // A packet that starts exactly at the playback position is not yet due. The age limit lets
        // entries leave even when playback stands still.
        if (!timestamp::isBefore(top.timestamp, playback) && age < kHoldSeconds) break;

        // With lastEnd_ at 1000, a packet at 1000 continues the stream. One covering 1480 to 1960
        // reports 480 missed samples, and one covering 520 to 1000 ends at the same place and
        // counts as a double stream.
        if (top.timestamp == lastEnd_) {
            // follows its predecessor seamlessly
        } else if (top.end == lastEnd_) {
            config_->logger.log(QuendrixLogger::kTrace, "Received packet with double timestamp {}, receiving double stream",
                                lastEnd_);
        } else if (timestamp::isAfter(top.timestamp, lastEnd_)) {
            const std::uint64_t missed = static_cast<std::uint32_t>(timestamp::low32(top.timestamp) - timestamp::low32(lastEnd_));
            if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->countMissingPackets(lastEnd_, top.timestamp);
            if (limiter_ != nullptr) {
                limiter_->warning(config_->logger,
                                  "Packet stats: Missed {} samples (did not receive packet with timestamp {}, now @ {})",
                                  missed, lastEnd_, top.timestamp);
            } else {
                config_->logger.warning("Packet stats: Missed {} samples (did not receive packet with timestamp {}, now @ {})",
                                        missed, lastEnd_, top.timestamp);
            }
        } else {
            // Overlaps what was accounted already (two streams with different
            // packet boundaries on one port): no hole to report.
            config_->logger.log(QuendrixLogger::kTrace, "Packet timestamped {} overlaps the stream accounted up to {}",
                                top.timestamp, lastEnd_);
        }
        // Taken over in each of the cases above, so one hole is reported once and the next packet
        // is compared with this one. After an overlap the value can step back.
        lastEnd_ = top.end;
        std::pop_heap(timestampQueue_.begin(), timestampQueue_.end(), compareEntryTimestamps);
        timestampQueue_.pop_back();
    }
}

bool PacketRegistry::contains(Timestamp timestamp) const { return registered_.count(timestamp) != 0; }

void PacketRegistry::reset(Timestamp rangeStart) {
    arrivalQueue_.clear();
    timestampQueue_.clear();
    registered_.clear();
    // The first packet accounted after a move is measured from the new range and not from the old
    // stream's end.
    lastEnd_ = rangeStart;
}

}  // namespace Networking
