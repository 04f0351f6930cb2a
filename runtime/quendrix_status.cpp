/*
 * Keeps a table of recent packet senders and a ring of the last ten playback gaps, and lets the
 * standalone class turn stream events into status messages and history entries. A gap starts in
 * addPacketRange; countMissingPackets, markPacketRange and findPacketRange then revise its record,
 * and each change goes out through the virtual reportAudioLoss. A gap is blamed on an output
 * buffer reset only if reportBufferOutOfRange stored its time beforehand. Senders and gaps have
 * separate locks: sender notifications run after theirs is released, gap reports while theirs is
 * held.
 */
#include "runtime/quendrix_status.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// Only references and a pointer are kept, so the three targets and the clock must outlive this
// object.
QuendrixStatus::QuendrixStatus(StatusTargets targets, const platform::Clock& wallClock)
    : targets_(targets), wallClock_(&wallClock) {}

// ---- senders ---------------------------------------------------------------

void QuendrixStatus::addressText(const sockaddr_storage& address, char (&out)[65]) {
    // Emptied first so that a failed conversion still leaves a valid, empty string.
    out[0] = '\0';
    const char* result = nullptr;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        result = inet_ntop(AF_INET, &v4.sin_addr, out, sizeof out);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        result = inet_ntop(AF_INET6, &v6.sin6_addr, out, sizeof out);
    } else {
        std::snprintf(out, sizeof out, "%s", "IP Family invalid");
        return;
    }
    if (result == nullptr) out[0] = '\0';
    out[sizeof out - 1] = '\0';
}

namespace {

// IPv4 senders are one source whatever their port; IPv6 senders are told apart
// by their whole address record, port and scope included.
bool sameSender(const sockaddr_storage& a, const sockaddr_storage& b) {
    // An unused table row has a zeroed family, so it fails here against an IPv4 or IPv6 sender.
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                           &reinterpret_cast<const sockaddr_in&>(b).sin_addr, sizeof(in_addr)) == 0;
    }
    if (a.ss_family == AF_INET6) return std::memcmp(&a, &b, sizeof(sockaddr_in6)) == 0;
    return false;
}

enum class SourceEvent { kAdded, kReturned, kTimedOut, kTableFull };

// Holds its own copy of the address text, because once the lock is released another thread may
// give the table row to a different sender.
struct PendingSourceEvent {
    SourceEvent kind;
    char text[65];
};

}  // namespace

void QuendrixStatus::packetReceived(const sockaddr_storage& address) {
    packetReceivedAt(address, static_cast<std::int64_t>(platform::steadyNanoseconds()));
}

// Finds or assigns the sender's row, then expires silent ones, all under one lock, so two threads
// cannot enter the same new sender twice. The steady-clock time must be above 0, since an unused
// row carries time 0 and is only taken when that is earlier than now.
void QuendrixStatus::packetReceivedAt(const sockaddr_storage& address, std::int64_t nowNs) {
    // The notifications run after the table is released, so an implementation
    // may do anything in them.
    std::array<PendingSourceEvent, kSources + 1> events;
    // The array cannot overflow: one call notes at most one event for the sender itself and one
    // timeout for each of the ten rows, eleven in total.
    int eventCount = 0;
    auto note = [&](SourceEvent kind, const sockaddr_storage* from) {
        PendingSourceEvent& e = events[eventCount++];
        e.kind = kind;
        e.text[0] = '\0';
        if (from != nullptr) addressText(*from, e.text);
    };
    {
        std::lock_guard lock(sourcesMutex_);
        PacketSource* match = nullptr;
        // Inactive rows are searched too. A timed-out sender keeps its address until its row is
        // reused, which is how it is reported as returned rather than added.
        for (PacketSource& s : sources_) {
            if (sameSender(s.address, address)) {
                match = &s;
                break;
            }
        }
        if (match != nullptr) {
            if (!match->active) note(SourceEvent::kReturned, &match->address);
            match->active = true;
            match->lastSeenNs = nowNs;
        } else {
            PacketSource* oldest = nullptr;
            // Picks the inactive row seen longest ago. Unused rows, at time 0, therefore go before
            // timed-out ones, and a sender that fell silent recently stays recognisable for as
            // long as possible.
            for (PacketSource& s : sources_) {
                if (s.active || s.lastSeenNs >= nowNs) continue;
                if (oldest == nullptr || s.lastSeenNs < oldest->lastSeenNs) oldest = &s;
            }
            if (oldest == nullptr) {
                note(SourceEvent::kTableFull, nullptr);
            } else {
                oldest->active = true;
                oldest->lastSeenNs = nowNs;
                oldest->address = address;
                note(SourceEvent::kAdded, &oldest->address);
            }
        }
        // Timeouts are only noticed when some packet arrives. The current sender was stamped just
        // now and cannot expire here; a row silent for exactly 5 s stays active. Because this pass
        // comes last, a row it frees is available from the next packet on.
        for (PacketSource& s : sources_) {
            if (s.active && nowNs - s.lastSeenNs > kSourceTimeoutNs) {
                note(SourceEvent::kTimedOut, &s.address);
                s.active = false;
            }
        }
    }
    for (int i = 0; i < eventCount; ++i) {
        switch (events[i].kind) {
            case SourceEvent::kAdded: sourceAdded(events[i].text); break;
            case SourceEvent::kReturned: sourceReturned(events[i].text); break;
            case SourceEvent::kTimedOut: sourceTimedOut(events[i].text); break;
            case SourceEvent::kTableFull: sourceTableFull(); break;
        }
    }
}

std::array<PacketSource, QuendrixStatus::kSources> QuendrixStatus::sources() const {
    std::lock_guard lock(sourcesMutex_);
    return sources_;
}

// ---- playback gaps ---------------------------------------------------------

template <typename Visit>
int QuendrixStatus::findRecord(Visit visit) {
    // rangeIndex_ is the slot written next, so it holds the oldest or an unused record. With
    // rangeIndex_ 3 the order is 3, 2, 1, 0, 9, 8 down to 4; adding kRanges keeps the index from
    // going negative. The caller must hold rangesMutex_.
    for (int i = 0; i < kRanges; ++i) {
        const int index = (rangeIndex_ - i + kRanges) % kRanges;
        if (visit(ranges_[index])) return index;
    }
    return -1;
}

// Takes the oldest slot, so an eleventh gap overwrites the first. The record is cleared before
// filling, or it would inherit the counts and silence of the gap it replaces. Its first report
// goes out with all counts at zero; later calls revise it.
void QuendrixStatus::addPacketRange(Timestamp from, Timestamp to) {
    std::lock_guard lock(rangesMutex_);
    PacketRangeRecord& r = ranges_[rangeIndex_];
    rangeIndex_ = (rangeIndex_ + 1) % kRanges;
    r = PacketRangeRecord{};
    r.from = from;
    r.to = to;
    r.wallTime = wallClock_->wallTicks();
    r.sequence = rangeSequence_++;
    r.cpuLoadHigh = cpuLoadHigh_.load();
    r.outputReset = outputResetRecently();
    reportAudioLoss(r);
}

// Reads only an atomic and the clock, so it can be called with or without rangesMutex_ held. A
// reset exactly 3 s ago still counts.
bool QuendrixStatus::outputResetRecently() const {
    const std::int64_t at = outputResetAt_.load();
    return at >= 0 && wallClock_->wallTicks() - at <= kResetReachTicks;
}

void QuendrixStatus::countMissingPackets(Timestamp from, Timestamp to) {
    // A hole runs forwards; one that seems to run backwards, or further than
    // the receiver could ever wait, comes from a stale position and counts
    // nothing rather than millions of packets.
    if (to <= from) return;
    // Only whole packets count: 5000 samples give 2. The quotient is capped at 1024 before it is
    // narrowed to 32 bits, so a huge distance cannot wrap to a small number; a longer hole is cut
    // to its first 1024 packets.
    const std::uint32_t packets =
        static_cast<std::uint32_t>(std::min<std::uint64_t>((to - from) / kPacketSamples, kMaxMissingPackets));
    if (packets == 0) return;

    std::lock_guard lock(rangesMutex_);
    const bool cpuHigh = cpuLoadHigh_.load();
    std::array<bool, kRanges> touched{};
    // Steps through the start positions of the missing packets: a hole from 10000 to 16120 gives
    // 10000, 12040 and 14080. Each one counts in every record whose closed range holds it, and a
    // hole outside all records changes nothing.
    for (std::uint32_t j = 0; j < packets; ++j) {
        const Timestamp x = from + std::uint64_t{j} * kPacketSamples;
        for (int i = 0; i < kRanges; ++i) {
            PacketRangeRecord& r = ranges_[i];
            if (!timestamp::inClosedRange(x, r.from, r.to)) continue;
            ++r.packetsMissing;
            if (cpuHigh) r.cpuLoadHigh = true;
            touched[i] = true;
        }
    }
    // One report per changed record carries its final counts.
    findRecord([&](PacketRangeRecord& r) {
        if (touched[&r - ranges_.data()]) reportAudioLoss(r);
        return false;
    });
}

// Moves one packet from missing to late or late-rebuilt, so the sum of the three counts stays the
// same. A packet outside the recorded gaps is ignored.
void QuendrixStatus::markPacketRange(Timestamp t, float /*latenessMs*/, bool rebuilt) {
    std::lock_guard lock(rangesMutex_);
    const int index = findRecord([&](PacketRangeRecord& r) { return timestamp::inClosedRange(t, r.from, r.to); });
    if (index < 0) return;
    PacketRangeRecord& r = ranges_[index];
    --r.packetsMissing;
    if (rebuilt) {
        ++r.lateRebuilt;
    } else {
        ++r.latePackets;
    }
    if (cpuLoadHigh_.load()) r.cpuLoadHigh = true;
    reportAudioLoss(r);
}

void QuendrixStatus::findPacketRange(float silenceMs, Timestamp position) {
    {
        std::lock_guard lock(rangesMutex_);
        const int index = findRecord([&](PacketRangeRecord& r) {
            // An unused record has both ends at 0; with the reach added it would claim positions 0
            // to 5111.
            if (r.from == 0 && r.to == 0) return false;
            // For a gap from 100000 to 104080, silence up to position 109191 is still credited to
            // it.
            return timestamp::inClosedRange(position, r.from, r.to + kSilenceReach);
        });
        if (index >= 0) {
            // Silence may arrive in several pieces, so it adds up, and each piece reports the
            // record again with the new total.
            ranges_[index].silenceMs += silenceMs;
            reportAudioLoss(ranges_[index]);
            return;
        }
    }
    // No gap covers this silence, so it is reported by itself. The lock is already released here,
    // unlike for reportAudioLoss.
    if (outputResetRecently()) {
        reportResetSilence(silenceMs);
    } else {
        reportLatePackets(silenceMs);
    }
}

std::array<PacketRangeRecord, QuendrixStatus::kRanges> QuendrixStatus::ranges() const {
    std::lock_guard lock(rangesMutex_);
    return ranges_;
}

// ---- the rest of the base: empty notifications and stored flags -------------

void QuendrixStatus::packetAccepted(Timestamp, std::int32_t, bool, bool) {}
void QuendrixStatus::reportNoPackets(std::int64_t) {}
void QuendrixStatus::reportStreamBack(std::int64_t, std::int32_t) {}
void QuendrixStatus::reportVersionMismatch(std::int32_t) {}
void QuendrixStatus::reportStreamSwitch() {}
void QuendrixStatus::reportOutputBufferFull() {}
// The base keeps the time: gaps and silence that follow are the reset's doing.
void QuendrixStatus::reportBufferOutOfRange(float, float) { outputResetAt_.store(wallClock_->wallTicks()); }
void QuendrixStatus::reportResetSilence(float) {}
void QuendrixStatus::reportLatePackets(float) {}
// The callers in this class hold rangesMutex_, which is not recursive: an override that calls
// ranges() or another gap method would deadlock.
void QuendrixStatus::reportAudioLoss(const PacketRangeRecord&) {}
// The text lives in the caller's local event list, so an override that keeps it must copy it.
void QuendrixStatus::sourceAdded(const char*) {}
void QuendrixStatus::sourceTimedOut(const char*) {}
void QuendrixStatus::sourceReturned(const char*) {}
void QuendrixStatus::sourceTableFull() {}
// Gap records only ever pick up a high load: setting this back to false does not clear the mark on
// a record that already has it.
void QuendrixStatus::setCpuLoadHigh(bool high) { cpuLoadHigh_.store(high); }
void QuendrixStatus::reportInputLevel(bool outOfRange, float) { inputLevelBad_.store(outOfRange); }
// Publishes in the base class already, and StandaloneQuendrixStatus does not override it.
void QuendrixStatus::setGpsStatus(const GpsStatus& status) { targets_.gps.publish(status); }

// ---- standalone: messages and history ---------------------------------------

void StandaloneQuendrixStatus::packetAccepted(Timestamp t, std::int32_t, bool rebuilt, bool reset) {
    targets_.history.recordAcceptedPacket(t, rebuilt, reset);
}

void StandaloneQuendrixStatus::reportNoPackets(std::int64_t seconds) {
    targets_.history.setStreamState(kStreamMissing);
    // 59 reads as "59s", 60 as "1m00s" and 125 as "2m05s".
    if (seconds < 60) {
        postKeyedStatusMessage(targets_.messages, kStatusWarning, kKeyNoPackets, kKeyNoPackets,
                               "Receiving no Quendrix packets since {}s", seconds);
    } else {
        postKeyedStatusMessage(targets_.messages, kStatusWarning, kKeyNoPackets, kKeyNoPackets,
                               "Receiving no Quendrix packets since {}m{:02}s", seconds / 60, seconds % 60);
    }
}

void StandaloneQuendrixStatus::reportStreamBack(std::int64_t seconds, std::int32_t undecodablePackets) {
    targets_.history.setStreamState(kStreamPresent);
    if (seconds < 60) {
        postKeyedStatusMessage(
            targets_.messages, kStatusWarning, kKeyStreamBack, kKeyNoPackets,
            "Received no Quendrix packets during {}s - Stream is back (received {} undecodable packets in the meantime)",
            seconds, undecodablePackets);
    } else {
        postKeyedStatusMessage(targets_.messages, kStatusWarning, kKeyStreamBack, kKeyNoPackets,
                               "Received no Quendrix packets during {}m{}s - Stream is back (received {} undecodable "
                               "packets in the meantime)",
                               seconds / 60, seconds % 60, undecodablePackets);
    }
}

// Widened to 64 bits before adding one, so the largest 32-bit version cannot overflow.
void StandaloneQuendrixStatus::reportVersionMismatch(std::int32_t version) {
    // The wire counts versions from 0; users know them from 1.
    postKeyedStatusMessage(
        targets_.messages, kStatusError, kKeyVersionMismatch, kKeyVersionMismatch,
        "Packet received is from a different version of Quendrix! Packet version is {}. Cannot decode.",
        std::int64_t{version} + 1);
}

void StandaloneQuendrixStatus::reportStreamSwitch() {
    // Armed before the message is posted; the next call of reportAudioLoss uses it up.
    suppressNextLossReport_.store(true);
    postStatusMessage(targets_.messages, kStatusNotice, "Switching to another stream");
}

void StandaloneQuendrixStatus::reportOutputBufferFull() {
    postStatusMessage(targets_.messages, kStatusFault, "MPX Output buffer full, overwriting samples");
}

void StandaloneQuendrixStatus::reportBufferOutOfRange(float fillMs, float capacityMs) {
    // The base call stores the reset time. Without it, gaps and silence after the reset would be
    // reported as missing or late packets.
    QuendrixStatus::reportBufferOutOfRange(fillMs, capacityMs);
    // The percentage may exceed 100: a fill of 450 ms with a capacity of 300 ms reads "150.00% /
    // 450ms full".
    postStatusMessage(targets_.messages, kStatusWarning, "Buffer out of range ({:.2f}% / {:.0f}ms full) - resetting",
                      static_cast<double>(fillMs / capacityMs * 100.0f), static_cast<double>(fillMs));
}

void StandaloneQuendrixStatus::reportLatePackets(float silenceMs) {
    postStatusMessage(targets_.messages, kStatusWarning, "Audio loss\nPackets arrived too late\n{:.3f} Seconds of silence",
                      static_cast<double>(silenceMs / 1000.0f));
}

void StandaloneQuendrixStatus::reportResetSilence(float silenceMs) {
    postStatusMessage(targets_.messages, kStatusWarning, "Audio loss - output buffer reset\n{:.3f} Seconds of silence",
                      static_cast<double>(silenceMs / 1000.0f));
}

void StandaloneQuendrixStatus::reportAudioLoss(const PacketRangeRecord& r) {
    // The exchange disarms the flag on the first report after a switch, whether or not that report
    // is dropped. Only a report without packet counts is dropped, as a newly added gap's is; if
    // the same gap changes later, it is posted.
    const bool suppress = suppressNextLossReport_.exchange(false);
    if (suppress && r.packetsMissing == 0 && r.latePackets == 0 && r.lateRebuilt == 0) return;

    const char* suffix = r.cpuLoadHigh ? "\nCPU load possibly too high" : "";
    // The title names the cause: the counts alone read as lost packets even
    // when every one was there and the output buffer was reset.
    const char* title = r.outputReset              ? "Audio loss - output buffer reset"
                        : r.packetsMissing > 0     ? "Audio loss - packets missing"
                        : r.latePackets + r.lateRebuilt > 0 ? "Audio loss - packets late"
                                                   : "Audio loss";
    const double seconds = static_cast<double>(r.silenceMs / 1000.0f);
    // A longer text would be cut to 254 characters plus the terminator.
    char text[255];
    if (r.lateRebuilt == 0) {
        std::snprintf(text, sizeof text,
                      "%s\n%d Packets missing / %d Packets too late\nPlayed %.3f seconds of silence\n%llu - %llu%s",
                      title, r.packetsMissing, r.latePackets, seconds, static_cast<unsigned long long>(r.from),
                      static_cast<unsigned long long>(r.to), suffix);
    } else {
        std::snprintf(text, sizeof text,
                      "%s\n%d Packets missing / %d Packets too late / %d Recovered but too late\nPlayed %.3f "
                      "seconds of silence\n%llu - %llu %s",
                      title, r.packetsMissing, r.latePackets, r.lateRebuilt, seconds,
                      static_cast<unsigned long long>(r.from), static_cast<unsigned long long>(r.to), suffix);
    }
    // The sequence number gives each gap its own key, and repeated reports of one gap carry the
    // same key.
    const std::int32_t key = kKeyAudioLossBase + r.sequence;
    // The finished text is passed as an argument, so its contents are not read as a format string.
    postKeyedStatusMessage(targets_.messages, kStatusWarning, key, key, "{}", text);
}

// The caller decides whether the level is out of range; the level only selects the direction, with
// 1.0 as the dividing point. 1.25 reads as 125.00% with a decrease of 25.00%, 0.5 as 50.00% with
// an increase of 50.00%.
void StandaloneQuendrixStatus::reportInputLevel(bool outOfRange, float level) {
    const double percent = static_cast<double>(level) * 100.0;
    if (!outOfRange) {
        postKeyedStatusMessage(targets_.messages, kStatusNotice, kKeyInputLevel, kKeyInputLevel,
                               "Input level is now OK. Measured {:.2f}%", percent);
    } else if (level >= 1.0f) {
        postKeyedStatusMessage(targets_.messages, kStatusWarning, kKeyInputLevel, kKeyInputLevel,
                               "Input level too high! Measured {:.2f}%, decrease input gain with {:.2f}%.", percent,
                               (static_cast<double>(level) - 1.0) * 100.0);
    } else {
        postKeyedStatusMessage(targets_.messages, kStatusWarning, kKeyInputLevel, kKeyInputLevel,
                               "Input level too low! Measured {:.2f}%, increase input gain with {:.2f}%.", percent,
                               (1.0 - static_cast<double>(level)) * 100.0);
    }
}
