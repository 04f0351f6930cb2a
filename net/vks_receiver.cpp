#include "net/vks_receiver.h"

#include <cstring>

#include "runtime/instance_config.h"
#include "net/vks_packet.h"

namespace {
constexpr std::uint64_t kCircle = std::uint64_t{1} << 32;
constexpr double kMoveHoldSeconds = 6.0;
constexpr double kLateGraceSeconds = 1.0;

// (a - b) mod 2^32: how far a lies ahead of b walking forwards on the circle.
std::uint32_t aheadOf(Timestamp a, Timestamp b) { return timestamp::low32(a) - timestamp::low32(b); }

// T within `window` of `centre` on either side, both bounds included.
bool withinWindow(Timestamp t, Timestamp centre, std::uint32_t window) {
    const std::uint32_t d = aheadOf(t, centre);
    return d <= window || d >= kCircle - window;
}
}  // namespace

VKSReceiver::VKSReceiver(QuendrixInstanceConfig* config, PacketConsumer& consumer, Options options,
                         const platform::SteadyClock& clock)
    : config_(config),
      consumer_(consumer),
      steadyClock_(clock),
      watchdog_(config, steadyClock_, options.runArrivalTimer),
      registry_(
          config, [this] { return consumer_.playbackTimestamp(); },
          [this](Timestamp t) { recovery_->releaseWaiting(t); }, &lineLimiter_),
      ring_(config, *this, steadyClock_) {
    Networking::RecoveryStore::PacketCallback callback =
        [this](const std::uint8_t* data, std::uint32_t length, bool recovered, const std::int64_t& arrivalTime,
               VKS::Header& header, std::int32_t port) {
            return handlePacket(data, length, recovered, arrivalTime, header, port);
        };
    if (options.recoveryStore) recovery_ = options.recoveryStore(std::move(callback));
    if (!recovery_) recovery_ = std::make_unique<Networking::NoRecoveryStore>();
}

VKSReceiver::~VKSReceiver() { stop(); }

void VKSReceiver::start() {
    ring_.start();
    watchdog_.setArmed(true);
}

void VKSReceiver::stop() {
    ring_.stop();
    watchdog_.setArmed(false);
    rangeResetPending_ = true;
    forgetHeldPackets();
}

bool VKSReceiver::protectedStream() const { return config_->settings.streamProtected.load(); }

std::uint32_t VKSReceiver::windowSamples() const {
    return 9u * static_cast<std::uint32_t>(config_->constants.compositeRate);
}

double VKSReceiver::secondsSinceMove() const {
    if (!everMoved_) return 1e300;
    return static_cast<double>(steadyClock_.nanoseconds() - lastMoveTime_) / 1e9;
}

void VKSReceiver::processPacket(const std::uint8_t* data, std::uint32_t length, const std::int64_t& arrivalTime,
                                std::int32_t port) {
    lastPlausible_ = false;
    const bool guarded = protectedStream();
    if (port != currentPort_ && !mayMoveRange()) {
        config_->logger.log(QuendrixLogger::kTrace,
                            "Skipping packet from port {} as that is not the current listening port", port);
        return;
    }
    watchdog_.countUselessPacket();

    if (length < 2 || (data[1] & 0x80) == 0) {
        VKS::Header header;
        if (!parseHeader(data, length, header, false, port)) return;
        const bool plausible = plausiblePacket(header, data, length);
        if (guarded && !plausible) return;
        lastPlausible_ = guarded;
        if (needsConfirmation(header, port)) {
            // What would start, move or re-place the stream must be a packet.
            if (plausible) holdOrConfirm(data, length, arrivalTime, port, header);
            return;
        }
        acceptNormalPacket(data, length, arrivalTime, port);
        return;
    }

    RecoveryHeader header;
    if (!VKS::parseRecoveryHeader(data, length, header)) {
        lineLimiter_.error(config_->logger, "Received invalid recovery packet");
        return;
    }
    if (header.version > VKS::kMaxVersion) {
        lineLimiter_.error(config_->logger,
                           "Recovery packet received is from a newer version of Quendrix! Packet version is {}.",
                           header.version + 1);
    }
    lastPlausible_ = guarded && plausibleRow(header, length);
    if ((guarded && !lastPlausible_) || !rowOfTheStream(header, port)) {
        config_->logger.log(QuendrixLogger::kTrace,
                            "Ignoring recovery packet with ts {}, k {}, m {}: not a block of the stream",
                            header.startTimestamp, header.k, header.m);
        return;
    }
    const TimestampClass kind = classifyTimestamp(header.startTimestamp);
    if (kind == kDiscard || kind == kMoveRange) {
        config_->logger.log(QuendrixLogger::kTrace, "Ignoring recovery packet with ts {}, k {}, m {} because it is out of range",
                            header.startTimestamp, header.k, header.m);
        return;
    }
    recovery_->acceptRecoveryPacket(data, length, header, port);
}

void VKSReceiver::acceptNormalPacket(const std::uint8_t* data, std::uint32_t length, const std::int64_t& arrivalTime,
                                     std::int32_t port) {
    VKS::Header header;
    if (!handlePacket(data, length, false, arrivalTime, header, port)) return;
    grid_ = StreamGrid{true, header.timestamp, static_cast<std::uint32_t>(header.duration)};
    if (classifyTimestamp(header.timestamp) == kDiscard) {
        config_->logger.log(QuendrixLogger::kTrace, "Ignoring normal packet for recovery with ts {}, it is out of range",
                            header.timestamp);
        return;
    }
    recovery_->storeNormalPacket(data, length, port, header);
}

bool VKSReceiver::plausiblePacket(const VKS::Header& header, const std::uint8_t* data, std::uint32_t length) const {
    // Every genuine packet carries samples, no more than the decoder takes, and
    // at least the pilot word after its header and reset blocks.
    const auto up = static_cast<std::uint32_t>(config_->constants.compositeRate / std::max(config_->constants.codecRate, 1));
    const std::int32_t blocks = VKS::resetBlocksSize(data, length, header);
    const std::int64_t payload = std::int64_t{length} - header.headerSize - std::max(blocks, 0);
    const bool plausible = header.duration > 0 && up > 0 &&
                           (header.duration / up) * 2 <= PacketRecord::kMaxChannelCodes && blocks >= 0 &&
                           payload >= 2;
    if (!plausible) {
        config_->logger.log(QuendrixLogger::kTrace, "Dropping packet with ts {}, duration {}: not a packet",
                            header.timestamp, header.duration);
    }
    return plausible;
}

bool VKSReceiver::plausibleRow(const RecoveryHeader& header, std::uint32_t length) const {
    const std::int64_t rowBytes = std::int64_t{length} - header.headerSize;
    return header.k > 0 && header.m > 0 && header.row < header.m && header.k + header.m <= 256 &&
           header.duration > 0 && rowBytes >= 8 && rowBytes % 8 == 0;
}

bool VKSReceiver::onTheGrid(Timestamp timestamp) const {
    if (!grid_.valid || grid_.duration == 0) return false;
    const std::int32_t d = timestamp::difference(timestamp, grid_.timestamp);
    const std::uint32_t distance = d < 0 ? 0u - static_cast<std::uint32_t>(d) : static_cast<std::uint32_t>(d);
    return distance % grid_.duration == 0;
}

bool VKSReceiver::followsTheStream(const VKS::Header& header) const {
    if (!grid_.valid) return true;
    // The packet after the last one, whatever its length, or one on the
    // packet grid (the packets between were lost or are still to come).
    return timestamp::low32(grid_.timestamp + grid_.duration) == timestamp::low32(header.timestamp) ||
           (header.duration == grid_.duration && onTheGrid(header.timestamp));
}

bool VKSReceiver::rowOfTheStream(const RecoveryHeader& header, std::int32_t port) const {
    if (rangeResetPending_ || port != currentPort_ || !grid_.valid) return false;
    if (header.duration != grid_.duration || !onTheGrid(header.startTimestamp)) return false;
    // The encoder sends a block's rows after its packets, and those arrive
    // within the Delay of the playback position: a block that ends further
    // ahead than twice that is no block of the stream.
    const float delay = config_->settings.delaySeconds.load() * static_cast<float>(config_->constants.compositeRate);
    const std::int64_t reach = 2 * static_cast<std::int64_t>(std::max(delay, 0.0f));
    const Timestamp end = header.startTimestamp + header.duration * header.k - 1;
    return timestamp::difference(end, consumer_.playbackTimestamp()) <= reach;
}

bool VKSReceiver::needsConfirmation(const VKS::Header& header, std::int32_t port) {
    if (rangeResetPending_ || port != currentPort_) return true;
    const TimestampClass kind = placeTimestamp(header.timestamp, false);
    if (kind == kMoveRange) return true;
    return (kind == kInRange || kind == kNearPlayer) && !followsTheStream(header);
}

void VKSReceiver::holdOrConfirm(const std::uint8_t* data, std::uint32_t length, const std::int64_t& arrivalTime,
                                std::int32_t port, const VKS::Header& header) {
    const Timestamp t = header.timestamp;
    HeldPacket* confirmed = nullptr;
    bool heldFirst = false;
    for (int i = 0; i < kHeldPackets && confirmed == nullptr; ++i) {
        HeldPacket& held = held_[static_cast<std::size_t>(i)];
        if (!held.valid || held.port != port) continue;
        if (timestamp::low32(held.timestamp + held.duration) == timestamp::low32(t)) {
            confirmed = &held;
            heldFirst = true;
        } else if (timestamp::low32(t + header.duration) == timestamp::low32(held.timestamp)) {
            confirmed = &held;
        }
    }
    if (confirmed == nullptr) {
        config_->logger.log(QuendrixLogger::kTrace, "Holding packet {} from port {} until the next one confirms it", t,
                            port);
        // Several are held: stray datagrams between two packets of the stream
        // do not push the first one out.
        HeldPacket& held = held_[static_cast<std::size_t>(nextHeld_)];
        nextHeld_ = (nextHeld_ + 1) % kHeldPackets;
        held.valid = true;
        std::memcpy(held.data, data, length);
        held.length = length;
        held.arrivalTime = arrivalTime;
        held.port = port;
        held.timestamp = t;
        held.duration = static_cast<std::uint32_t>(header.duration);
        return;
    }
    if (port != currentPort_) {
        currentPort_ = port;
        lineLimiter_.log(config_->logger, QuendrixLogger::kInfo, "Switching to stream(s) on port {}", port);
    }
    const Timestamp first = heldFirst ? confirmed->timestamp : t;
    if (rangeResetPending_) {
        rangeResetPending_ = false;
        moveRange(first);
    } else if (classifyTimestamp(first) == kMoveRange) {
        if (watchdog_.receiving()) {
            lineLimiter_.log(config_->logger, QuendrixLogger::kInfo, "Switching to another stream");
            if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->reportStreamSwitch();
        }
        moveRange(first);
    }
    // The held bytes stay put until they are handed on; then nothing held
    // before the confirmation counts any more.
    if (heldFirst) {
        acceptNormalPacket(confirmed->data, confirmed->length, confirmed->arrivalTime, port);
        acceptNormalPacket(data, length, arrivalTime, port);
    } else {
        acceptNormalPacket(data, length, arrivalTime, port);
        acceptNormalPacket(confirmed->data, confirmed->length, confirmed->arrivalTime, port);
    }
    forgetHeldPackets();
}

void VKSReceiver::forgetHeldPackets() {
    for (int i = 0; i < kHeldPackets; ++i) held_[static_cast<std::size_t>(i)].valid = false;
}

void VKSReceiver::onUnopenedDatagram(std::uint32_t length, std::int32_t port) {
    reportForeignKey(length, port);
}

// Without the right key a datagram either fails its check byte or, about one
// in 256, opens into garbage: both mean a sender that does not use this
// decoder's stream key, most often one that sends without protection.
void VKSReceiver::reportForeignKey(std::uint32_t length, std::int32_t port) {
    lineLimiter_.post(config_->statusMessages, kStatusError,
                      "Packets received are not protected with this decoder's stream key - they are dropped");
    lineLimiter_.error(config_->logger,
                       "Packets received are not protected with this decoder's stream key - they are dropped "
                       "(last one {} bytes on port {})",
                       length, port);
}

// Said once, then once a minute with the count, while the packets come.
void VKSReceiver::reportProtectedWhileOff(std::int32_t port) {
    // Switched on without a key, protection is not in force: the key is what is missing.
    if (config_->settings.streamProtectionWanted.load()) {
        standingLimiter_.post(config_->statusMessages, kStatusError,
                              "Stream protection is on, but no stream key is set - packets received on port {} look "
                              "protected and are dropped: give the stream's key under Security (\"New password\", "
                              "then \"Password to hash\", or \"New hash\", then \"Activate hash\")",
                              port);
        standingLimiter_.error(config_->logger,
                               "Stream protection is on, but no stream key is set - packets received on port {} look "
                               "protected and are dropped: give the stream's key under Security (\"New password\", "
                               "then \"Password to hash\", or \"New hash\", then \"Activate hash\")",
                               port);
        return;
    }
    standingLimiter_.post(config_->statusMessages, kStatusError,
                          "Packets received on port {} look protected, but stream protection is off - they are "
                          "dropped: switch on \"Password protect stream\" under Security and give it the stream's key",
                          port);
    standingLimiter_.error(config_->logger,
                           "Packets received on port {} look protected, but stream protection is off - they are "
                           "dropped: switch on \"Password protect stream\" under Security and give it the stream's "
                           "key",
                           port);
}

// Packets of a second stream on the port (a second encoder sent here by
// mistake) are dropped while the stream played plays on. A lone datagram far
// off may be a stray one, and the stream's own packets are dropped for a
// moment when its encoder restarts elsewhere: a packet counts as another
// stream's when it directly follows the last one dropped and a packet of the
// stream played came between the two.
void VKSReceiver::noteDroppedPacket(const VKS::Header& header, std::int32_t port) {
    const Timestamp expected = lastDropped_.timestamp + lastDropped_.duration;
    const bool follows = lastDropped_.valid && timestamp::low32(expected) == timestamp::low32(header.timestamp);
    const bool interleaved = handedOnSinceDrop_;
    lastDropped_ = StreamGrid{true, header.timestamp, static_cast<std::uint32_t>(header.duration)};
    handedOnSinceDrop_ = false;
    if (!follows || !interleaved) return;
    standingLimiter_.post(config_->statusMessages, kStatusWarning,
                          "Packets of another stream arrive on port {} and are dropped", port);
    standingLimiter_.warning(config_->logger, "Packets of another stream arrive on port {} and are dropped", port);
}

bool VKSReceiver::parseHeader(const std::uint8_t* data, std::uint32_t length, VKS::Header& header, bool recovered,
                              std::int32_t port) {
    const VKS::ParseResult result = VKS::parseHeader(data, length, header);
    if (result == VKS::ParseResult::kNewerVersion) {
        lineLimiter_.error(
            config_->logger,
            "Packet received is from a newer version of Quendrix! Packet version is {}. Cannot decode. (Recovered: {})",
            header.version + 1, recovered);
        // The message keeps its own pace: once a second while the packets come, however long.
        static constexpr char kVersionMessage = 0;
        std::uint32_t leftOut = 0;
        if (lineLimiter_.admit(&kVersionMessage, LogLimiter::kMessage, leftOut)) {
            if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->reportVersionMismatch(header.version);
        }
        return false;
    }
    // A reset packet too short for the blocks its flags announce is refused
    // like a short header: nothing may be read past the datagram.
    VKS::PacketExtent blocks;
    if (result == VKS::ParseResult::kOk) {
        if (VKS::resetBlocksSize(data, length, header) >= 0) return true;
        blocks = VKS::packetExtent(data, length, header);
    }
    const std::int32_t headerNeeds = header.headerSize;
    header.headerSize = 0;
    if (protectedStream()) {
        reportForeignKey(length, port);
        return false;
    }
    // An encoder never sends a packet that its own flags overrun; a protected
    // datagram, whose flags are ciphertext, does so at about every other one,
    // and so does random junk. Once such datagrams come as a protected
    // stream's do, the line that says what one was short of is a detail;
    // until then each is junk.
    const bool overrun = !recovered && result != VKS::ParseResult::kTooShort;
    const bool looksProtected = overrun && protectedSign_.overrunArrived(port, steadyClock_.nanoseconds());
    const std::int32_t level = looksProtected ? QuendrixLogger::kTrace : QuendrixLogger::kError;
    if (!looksProtected) {
        lineLimiter_.post(config_->statusMessages, kStatusError,
                          "Bitstream error - decoding failed. Check the log for details");
    }
    if (result == VKS::ParseResult::kTooShort) {
        lineLimiter_.log(config_->logger, level,
                         "Invalid packet received - too small for valid header! Received {} bytes", length);
    } else if (result == VKS::ParseResult::kHeaderCut) {
        lineLimiter_.log(config_->logger, level,
                         "Invalid packet received - too small for the header its flags announce! Received {} bytes, "
                         "the header needs {}",
                         length, headerNeeds);
    } else {
        lineLimiter_.log(config_->logger, level,
                         "Invalid packet received - too small for the reset blocks its flags announce! Received {} "
                         "bytes, the header and reset blocks need {}{}",
                         length, blocks.known ? "" : "at least ", blocks.bytes);
    }
    if (looksProtected) reportProtectedWhileOff(port);
    return false;
}

bool VKSReceiver::handlePacket(const std::uint8_t* data, std::uint32_t length, bool recovered,
                               const std::int64_t& arrivalTime, VKS::Header& header, std::int32_t port) {
    if (!parseHeader(data, length, header, recovered, port)) return false;
    const Timestamp t = header.timestamp;

    // A stream's first packet, and a move, are confirmed before a packet comes
    // here (rebuilt packets included: they never start or move anything).
    if (rangeResetPending_) return false;

    const TimestampClass kind = classifyTimestamp(t);
    switch (kind) {
    case kMoveRange:
        config_->logger.log(QuendrixLogger::kTrace, "Ignoring packet timestamped {}, its move is not confirmed", t);
        return false;
    case kDiscard:
        config_->logger.log(QuendrixLogger::kTrace, "Ignoring packet timestamped {}, it seems to be out of range", t);
        if (!recovered) noteDroppedPacket(header, port);
        return false;
    case kNearPlayer:
        lineLimiter_.warning(config_->logger, "Received out of range packet {}, but playback timestamp is {}, accepting",
                             t, consumer_.playerPosition());
        break;
    case kInRange:
    case kLate:
        break;
    }

    releaseOldRecoveryBlocks(consumer_.playbackTimestamp());
    registry_.trackPacket(steadyClock_.nanoseconds());

    if (registry_.contains(t)) {
        config_->logger.log(QuendrixLogger::kTrace, "Skipping packet timestamped {}, it seems to be a duplicate", t);
        return false;
    }

    if (kind == kLate) {
        const Timestamp minimumUseful = consumer_.playbackTimestamp();
        if (secondsSinceMove() < kLateGraceSeconds) {
            config_->logger.log(QuendrixLogger::kTrace,
                                "Packet timestamped {} arrived much too late (minimum useful timestamp {})", t,
                                minimumUseful);
        } else {
            const float latenessMs = static_cast<float>(aheadOf(minimumUseful, t)) /
                                     static_cast<float>(config_->constants.compositeRate) * 1000.0f;
            if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->markPacketRange(t, latenessMs, recovered);
            lineLimiter_.warning(config_->logger, "Packet timestamped {} arrived {} ms too late (minimum useful timestamp {})",
                                 t, latenessMs, minimumUseful);
        }
        return false;
    }

    registry_.registerPacket(t, header.duration, arrivalTime);

    // Large (4 KiB of payload), but this thread's own stack and never nested:
    // a rebuilt packet arrives only after this call has returned.
    PacketRecord record;
    VKS::fillRecord(data, length, header, recovered, arrivalTime, port, record);
    watchdog_.packetArrived();
    handedOnSinceDrop_ = true;
    protectedSign_.plainPacketHandedOn();
    consumer_.onPacket(record);
    return true;
}

void VKSReceiver::releaseOldRecoveryBlocks(Timestamp playback) {
    Timestamp start = 0;
    Timestamp end = 0;
    // Bounded: a store that failed to release its first block must not hold
    // this thread forever.
    for (int released = 0; released < 4096 && recovery_->firstBlock(start, end); ++released) {
        if (!timestamp::isBefore(timestamp::low32(end), playback)) break;
        config_->logger.log(QuendrixLogger::kTrace, "Clearing recovery block {}-{} (moving to {})", start, end, playback);
        recovery_->releaseFirstBlock();
    }
}

VKSReceiver::TimestampClass VKSReceiver::classifyTimestamp(Timestamp t) { return placeTimestamp(t, true); }

VKSReceiver::TimestampClass VKSReceiver::placeTimestamp(Timestamp t, bool logged) {
    const Timestamp playback = consumer_.playbackTimestamp();
    const std::uint32_t window = windowSamples();
    const std::uint32_t d = aheadOf(t, playback);
    if (d <= window) return kInRange;
    if (d >= kCircle - window) return kLate;

    if (logged) config_->logger.log(QuendrixLogger::kTrace, "Received packet with out-of-range timestamp {}", t);
    if (consumer_.hasBufferedAudio()) {
        if (logged) config_->logger.log(QuendrixLogger::kTrace, "Discarding packet {}", t);
        return kDiscard;
    }
    if (withinWindow(t, consumer_.playerPosition(), window)) return kNearPlayer;
    if (mayMoveRange(logged)) return kMoveRange;
    if (logged) config_->logger.log(QuendrixLogger::kTrace, "Discarding packet {}", t);
    return kDiscard;
}

bool VKSReceiver::mayMoveRange() { return mayMoveRange(true); }

bool VKSReceiver::mayMoveRange(bool logged) {
    if (consumer_.hasBufferedAudio()) return false;
    if (secondsSinceMove() >= kMoveHoldSeconds) return true;
    // The message says one second although the rule is six: users know the message.
    if (logged) {
        lineLimiter_.warning(config_->logger,
                             "Last timestamp move was within the last second, another move not yet allowed");
    }
    return false;
}

void VKSReceiver::moveRange(Timestamp t) {
    config_->logger.log(QuendrixLogger::kDebug, "Moving timestamp range to {}", t);
    everMoved_ = true;
    lastMoveTime_ = steadyClock_.nanoseconds();
    consumer_.moveTo(t);
    recovery_->clear();
    registry_.reset(t);
    grid_.valid = false;
}
