/*
 * Sorts incoming datagrams into normal packets and recovery rows and decides by timestamp which
 * normal packets reach the receiver. processPacket checks the port, then handlePacket parses,
 * classifies, drops duplicates and late packets, registers the rest and passes them to onPacket.
 * Packets handed on are then given to the recovery store, whose rebuilt packets re-enter through
 * handlePacket, past the port check. The playback position, the registry and the store must agree
 * on one timestamp range, so moveRange changes them together.
 */
#include "net/packet_intake.h"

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
    // A t behind the centre wraps to a large distance: centre 5 and t 2^32 - 3 give 2^32 - 8,
    // which a window of 10 still accepts as eight behind.
    const std::uint32_t d = aheadOf(t, centre);
    return d <= window || d >= kCircle - window;
}
}  // namespace

// The registry's callbacks use recovery_ when they are called, not here, so it may be filled in
// later in the body.
VKSReceiver::VKSReceiver(QuendrixInstanceConfig* config, Options options)
    : Networking::Receiver(config, options.clock != nullptr ? *options.clock : Networking::systemSteadyClock()),
      steadyClock_(clock_),
      watchdog_(config, clock_, options.runArrivalTimer),
      registry_(
          config, [this] { return playbackTimestamp(); }, [this](Timestamp t) { recovery_->releaseWaiting(t); }) {
    Networking::RecoveryStore::PacketCallback callback =
        [this](const std::uint8_t* data, std::uint32_t length, bool recovered, const std::int64_t& arrivalTime,
               VKS::Header& header, std::int32_t port) {
            return handlePacket(data, length, recovered, arrivalTime, header, port);
        };
    if (options.recoveryStore) recovery_ = options.recoveryStore(std::move(callback));
    if (!recovery_) recovery_ = std::make_unique<Networking::NoRecoveryStore>();
}

VKSReceiver::~VKSReceiver() { VKSReceiver::stop(); }

void VKSReceiver::start() {
    Networking::Receiver::start();
    watchdog_.setArmed(true);
}

void VKSReceiver::stop() {
    Networking::Receiver::stop();
    watchdog_.setArmed(false);
    // The next packet that parses moves the range at once, without waiting for the six-second
    // hold.
    rangeResetPending_ = true;
}

std::uint32_t VKSReceiver::windowSamples() const {
    // Nine seconds to either side, as long as the registry remembers a timestamp. At a rate of
    // 48000 this is 432000 samples.
    return 9u * static_cast<std::uint32_t>(config_->constants.compositeRate);
}

double VKSReceiver::secondsSinceMove() const {
    // Reads as "long ago", so neither the move hold nor the late grace applies before the first
    // move.
    if (!everMoved_) return 1e300;
    return static_cast<double>(steadyClock_.nanoseconds() - lastMoveTime_) / 1e9;
}

void VKSReceiver::processPacket(const std::uint8_t* data, std::uint32_t length, const std::int64_t& arrivalTime,
                                std::int32_t port) {
    // Changing port follows the rule for moving the range: no buffered audio and six seconds since
    // the last move. Otherwise a second sender could take over a playing stream.
    if (port != currentPort_) {
        if (!mayMoveRange()) {
            config_->logger.log(QuendrixLogger::kTrace,
                                "Skipping packet from port {} as that is not the current listening port", port);
            return;
        }
        currentPort_ = port;
        config_->logger.log(QuendrixLogger::kInfo, "Switching to stream(s) on port {}", port);
    }
    watchdog_.countUselessPacket();

    // The top bit of the second byte marks a recovery row. A datagram under two bytes takes the
    // normal path, so that byte is not read.
    if (length < 2 || (data[1] & 0x80) == 0) {
        VKS::Header header;
        if (!handlePacket(data, length, false, arrivalTime, header, port)) return;
        if (classifyTimestamp(header.timestamp) == kDiscard) {
            config_->logger.log(QuendrixLogger::kTrace, "Ignoring normal packet for recovery with ts {}, it is out of range",
                                header.timestamp);
            return;
        }
        recovery_->storeNormalPacket(data, length, port, header);
        return;
    }

    RecoveryHeader header;
    if (!VKS::parseRecoveryHeader(data, length, header)) {
        config_->logger.error("Received invalid recovery packet");
        return;
    }
    if (header.version > VKS::kMaxVersion) {
        config_->logger.error("Recovery packet received is from a newer version of Quendrix! Packet version is {}.",
                              header.version + 1);
    }
    // A recovery row does not move the range itself; a row classed as kMoveRange goes to the store
    // like one in range.
    if (classifyTimestamp(header.startTimestamp) == kDiscard) {
        config_->logger.log(QuendrixLogger::kTrace, "Ignoring recovery packet with ts {}, k {}, m {} because it is out of range",
                            header.startTimestamp, header.k, header.m);
        return;
    }
    recovery_->acceptRecoveryPacket(data, length, header, port);
}

bool VKSReceiver::parseHeader(const std::uint8_t* data, std::uint32_t length, VKS::Header& header, bool recovered) {
    VKS::ParseResult result = VKS::parseHeader(data, length, header);
    // A reset packet too short for the blocks its flags announce is refused like
    // a short header: nothing may be read past the datagram.
    if (result == VKS::ParseResult::kOk && VKS::resetBlocksSize(data, length, header) < 0) {
        header.headerSize = 0;
        result = VKS::ParseResult::kTooShort;
    }
    switch (result) {
    case VKS::ParseResult::kOk:
        return true;
    case VKS::ParseResult::kTooShort:
        postStatusMessage(config_->statusMessages, kStatusError, "Bitstream error - decoding failed. Check the log for details");
        config_->logger.error("Invalid packet received - too small for valid header! Received {} bytes", length);
        return false;
    case VKS::ParseResult::kNewerVersion:
        if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->reportVersionMismatch(header.version);
        config_->logger.error(
            "Packet received is from a newer version of Quendrix! Packet version is {}. Cannot decode. (Recovered: {})",
            header.version + 1, recovered);
        return false;
    }
    return false;
}

// True means that onPacket got the packet, and processPacket stores a normal packet for recovery
// only then. The caller's header is filled in either way as far as parsing came.
bool VKSReceiver::handlePacket(const std::uint8_t* data, std::uint32_t length, bool recovered,
                               const std::int64_t& arrivalTime, VKS::Header& header, std::int32_t port) {
    if (!parseHeader(data, length, header, recovered)) return false;
    const Timestamp t = header.timestamp;

    // Done before classifying, so that the first packet after a stop is measured against its own
    // range and not the old one.
    if (rangeResetPending_) {
        rangeResetPending_ = false;
        moveRange(t);
    }

    const TimestampClass kind = classifyTimestamp(t);
    switch (kind) {
    case kMoveRange:
        // After an outage the watchdog reports the return of packets, so a switch is announced
        // only while packets were still coming.
        if (watchdog_.receiving()) {
            config_->logger.log(QuendrixLogger::kInfo, "Switching to another stream");
            if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->reportStreamSwitch();
        }
        moveRange(t);
        break;
    case kDiscard:
        config_->logger.log(QuendrixLogger::kTrace, "Ignoring packet timestamped {}, it seems to be out of range", t);
        return false;
    case kNearPlayer:
        config_->logger.warning("Received out of range packet {}, but playback timestamp is {}, accepting", t,
                                playerPosition());
        break;
    case kInRange:
    case kLate:
        break;
    }

    releaseOldRecoveryBlocks(playbackTimestamp());
    // Expiry runs before the duplicate test; otherwise a timestamp older than nine seconds could
    // still count as a duplicate.
    registry_.trackPacket(steadyClock_.nanoseconds());

    // Tested before lateness: a second copy of a packet already played is a duplicate and must not
    // be reported as late.
    if (registry_.contains(t)) {
        config_->logger.log(QuendrixLogger::kTrace, "Skipping packet timestamped {}, it seems to be a duplicate", t);
        return false;
    }

    if (kind == kLate) {
        const Timestamp minimumUseful = playbackTimestamp();
        if (secondsSinceMove() < kLateGraceSeconds) {
            config_->logger.log(QuendrixLogger::kTrace,
                                "Packet timestamped {} arrived much too late (minimum useful timestamp {})", t,
                                minimumUseful);
        } else {
            // With a minimum of 96000, a packet at 93600 and a rate of 48000, 2400 samples make 50
            // ms.
            const float latenessMs = static_cast<float>(aheadOf(minimumUseful, t)) /
                                     static_cast<float>(config_->constants.compositeRate) * 1000.0f;
            if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->markPacketRange(t, latenessMs, recovered);
            config_->logger.warning("Packet timestamped {} arrived {} ms too late (minimum useful timestamp {})", t,
                                    latenessMs, minimumUseful);
        }
        return false;
    }

    registry_.registerPacket(t, header.duration, arrivalTime);

    // Large (4 KiB of payload), but this thread's own stack and never nested:
    // a rebuilt packet arrives only after this call has returned.
    PacketRecord record;
    VKS::fillRecord(data, length, header, recovered, arrivalTime, port, record);
    // Duplicates and late packets have returned by now, so they do not hide an outage from the
    // watchdog.
    watchdog_.packetArrived();
    onPacket(record);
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

// Distances are taken forwards from playback. With playback at 1000 and a window of 432000, 433000
// is in range, 999 is late, and 433001 goes on to the checks below, where buffered audio decides
// first: a playing stream is not dropped for a stray timestamp.
VKSReceiver::TimestampClass VKSReceiver::classifyTimestamp(Timestamp t) {
    const Timestamp playback = playbackTimestamp();
    const std::uint32_t window = windowSamples();
    const std::uint32_t d = aheadOf(t, playback);
    if (d <= window) return kInRange;
    if (d >= kCircle - window) return kLate;

    config_->logger.log(QuendrixLogger::kTrace, "Received packet with out-of-range timestamp {}", t);
    if (hasBufferedAudio()) {
        config_->logger.log(QuendrixLogger::kTrace, "Discarding packet {}", t);
        return kDiscard;
    }
    if (withinWindow(t, playerPosition(), window)) return kNearPlayer;
    if (mayMoveRange()) return kMoveRange;
    config_->logger.log(QuendrixLogger::kTrace, "Discarding packet {}", t);
    return kDiscard;
}

bool VKSReceiver::mayMoveRange() {
    if (hasBufferedAudio()) return false;
    if (secondsSinceMove() >= kMoveHoldSeconds) return true;
    // The message says one second although the rule is six: users know the message.
    config_->logger.warning("Last timestamp move was within the last second, another move not yet allowed");
    return false;
}

// The store and the registry are emptied because their timestamps belong to the old range. The
// registry restarts at t, so the jump is not counted as missed samples.
void VKSReceiver::moveRange(Timestamp t) {
    config_->logger.log(QuendrixLogger::kDebug, "Moving timestamp range to {}", t);
    everMoved_ = true;
    lastMoveTime_ = steadyClock_.nanoseconds();
    moveTo(t);
    recovery_->clear();
    registry_.reset(t);
}
