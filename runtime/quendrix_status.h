#pragma once
// The event interface through which reception, decoding and output report what
// happens to the stream. The base class keeps the bookkeeping every
// implementation shares (the packet senders and the last ten playback gaps) and
// does nothing with the events; StandaloneQuendrixStatus turns them into status
// messages, packet-history entries and the published GPS state.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "runtime/gps_status.h"
#include "runtime/packet_history.h"
#include "runtime/status_messages.h"
#include "runtime/timestamp.h"

// One playback gap: output for which the playout had no decoded audio and had
// to continue at a later position.
struct PacketRangeRecord {
    std::int32_t sequence = 0;
    std::int64_t wallTime = 0;  // 100-ns ticks since 1970
    Timestamp from = 0;         // where playback left off
    Timestamp to = 0;           // where it continued
    std::int32_t latePackets = 0;
    std::int32_t lateRebuilt = 0;
    std::int32_t packetsMissing = 0;
    bool cpuLoadHigh = false;
    bool outputReset = false;  // the gap followed a reset of the output buffer
    float silenceMs = 0.0f;
};

struct PacketSource {
    sockaddr_storage address{};
    std::int64_t lastSeenNs = 0;  // steady clock
    bool active = false;
};

// The shared run-time parts the status object reports into; all live in the
// instance configuration and outlive the status object's reporters.
struct StatusTargets {
    StatusMessageRing& messages;
    PacketHistory& history;
    GpsStatusStore& gps;
};

class QuendrixStatus {
public:
    static constexpr int kRanges = 10;
    static constexpr int kSources = 10;
    static constexpr std::int64_t kSourceTimeoutNs = 5'000'000'000;
    static constexpr std::uint32_t kPacketSamples = 2040;
    // findPacketRange also credits silence played a little after a gap's end.
    static constexpr std::uint32_t kSilenceReach = 5111;
    // A hole never spans more packets than this; a longer one is a stale report.
    static constexpr std::uint32_t kMaxMissingPackets = 1024;
    // Gaps and silence this soon after a reset of the output buffer are its doing.
    static constexpr std::int64_t kResetReachTicks = 3 * platform::kTicksPerSecond;

    explicit QuendrixStatus(StatusTargets targets, const platform::Clock& wallClock = platform::systemClock());
    virtual ~QuendrixStatus() = default;
    QuendrixStatus(const QuendrixStatus&) = delete;
    QuendrixStatus& operator=(const QuendrixStatus&) = delete;

    // Every datagram, with the sender's address as received.
    virtual void packetReceived(const sockaddr_storage& address);
    virtual void packetAccepted(Timestamp t, std::int32_t duration, bool rebuilt, bool reset);
    virtual void reportNoPackets(std::int64_t seconds);
    virtual void reportStreamBack(std::int64_t seconds, std::int32_t undecodablePackets);
    virtual void reportVersionMismatch(std::int32_t version);
    virtual void reportStreamSwitch();
    virtual void reportOutputBufferFull();
    virtual void reportBufferOutOfRange(float fillMs, float capacityMs);
    // Credits output silence at `position` to the gap that covers it.
    virtual void findPacketRange(float silenceMs, Timestamp position);
    // The playout had no audio at `from` and continued at `to`.
    virtual void addPacketRange(Timestamp from, Timestamp to);
    virtual void reportLatePackets(float silenceMs);
    // Silence no gap covers, played after a reset of the output buffer.
    virtual void reportResetSilence(float silenceMs);
    // A hole in the packet sequence from `from` up to (not including) `to`.
    virtual void countMissingPackets(Timestamp from, Timestamp to);
    // A packet of a gap arrived after all, too late to play.
    virtual void markPacketRange(Timestamp t, float latenessMs, bool rebuilt);
    virtual void reportAudioLoss(const PacketRangeRecord& record);
    virtual void sourceAdded(const char* addressText);
    virtual void sourceTimedOut(const char* addressText);
    virtual void sourceReturned(const char* addressText);
    virtual void sourceTableFull();
    virtual void setCpuLoadHigh(bool high);
    virtual void reportInputLevel(bool outOfRange, float level);
    virtual void setGpsStatus(const GpsStatus& status);

    // The source bookkeeping of packetReceived at a given steady-clock time.
    void packetReceivedAt(const sockaddr_storage& address, std::int64_t nowNs);

    std::array<PacketRangeRecord, kRanges> ranges() const;
    std::array<PacketSource, kSources> sources() const;

    // The text of an address without its port: IPv4 and IPv6 only.
    static void addressText(const sockaddr_storage& address, char (&out)[65]);

protected:
    StatusTargets targets_;
    const platform::Clock* wallClock_;

private:
    // Visits the gap records, oldest (or unused) first, then newest to older,
    // until `visit` returns true; returns the index it stopped at or -1.
    template <typename Visit>
    int findRecord(Visit visit);

    // The gap records are reported into from the playout, packet-process and
    // sound-card threads; one lock keeps each record whole. Reports of a changed
    // record are made under it, so the newest state is always the one posted.
    // Whether the output buffer was reset within kResetReachTicks.
    bool outputResetRecently() const;

    mutable std::mutex rangesMutex_;
    std::atomic<std::int64_t> outputResetAt_{-1};  // wall ticks; -1: none
    std::array<PacketRangeRecord, kRanges> ranges_{};
    std::int32_t rangeIndex_ = 0;
    std::int32_t rangeSequence_ = 0;

    mutable std::mutex sourcesMutex_;
    std::array<PacketSource, kSources> sources_{};

    std::atomic<bool> cpuLoadHigh_{false};
    std::atomic<bool> inputLevelBad_{false};
};

class StandaloneQuendrixStatus final : public QuendrixStatus {
public:
    using QuendrixStatus::QuendrixStatus;

    void packetAccepted(Timestamp t, std::int32_t duration, bool rebuilt, bool reset) override;
    void reportNoPackets(std::int64_t seconds) override;
    void reportStreamBack(std::int64_t seconds, std::int32_t undecodablePackets) override;
    void reportVersionMismatch(std::int32_t version) override;
    void reportStreamSwitch() override;
    void reportOutputBufferFull() override;
    void reportBufferOutOfRange(float fillMs, float capacityMs) override;
    void reportResetSilence(float silenceMs) override;
    void reportLatePackets(float silenceMs) override;
    void reportAudioLoss(const PacketRangeRecord& record) override;
    void reportInputLevel(bool outOfRange, float level) override;

private:
    // Armed by a stream switch: the gap the switch itself leaves is not a loss.
    std::atomic<bool> suppressNextLossReport_{false};
};
