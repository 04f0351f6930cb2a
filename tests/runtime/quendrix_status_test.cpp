/*
 * Checks how status events become message lines, history marks and sender records. Events go into
 * a status object, which reports through its targets to a message ring, a packet history and a GPS
 * store; the tests then read a fake list attached to the ring, or the stores themselves. A gap is
 * first added as a range, and later calls for missing packets, late packets and silence find that
 * range by position and rewrite its line. Sender tracking is tested through a subclass that
 * records its callbacks, with times passed in by hand. A final test lets four threads report at
 * once.
 */
#include "runtime/quendrix_status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/support/fake_message_list.h"

namespace {

using ::testing::ElementsAre;
using rttest::FakeMessageList;

// The first position that no longer fits in 32 bits, 4,294,967,296. Tests place gaps on both sides
// of it to show that positions are compared in full.
constexpr Timestamp kWrap = Timestamp{1} << 32;
// Comes to 2040 samples: the expected texts show a gap of three packets from 1000000 ending at
// 1006120.
constexpr std::uint32_t kPacket = QuendrixStatus::kPacketSamples;

// The shared parts a status object reports into, with the list attached.
struct Shared {
    // Moves only when a test advances it, so rules that depend on elapsed time give the same
    // result on every run. It stands before the ring, which is constructed from it.
    platform::ManualClock clock{1'600'000'000LL * platform::kTicksPerSecond};
    StatusMessageRing ring{clock};
    std::unique_ptr<PacketHistory> history = std::make_unique<PacketHistory>();
    GpsStatusStore gps;
    FakeMessageList list;
    Shared() { ring.attach(&list); }
    // The tests read results back from these same members, so a Shared has to outlive the status
    // object that was given its targets.
    StatusTargets targets() { return StatusTargets{ring, *history, gps}; }
};

class StandaloneStatus : public ::testing::Test {
protected:
    // Declared before the status object, which takes its targets and clock on construction and so
    // must also be destroyed first.
    Shared shared;
    StandaloneQuendrixStatus status{shared.targets(), shared.clock};

    FakeMessageList::Line onlyLine() {
        const auto lines = shared.list.lines();
        EXPECT_EQ(lines.size(), 1u);
        // The count check does not stop the test, so an empty list yields a blank line here
        // instead of an access to lines[0].
        return lines.empty() ? FakeMessageList::Line{} : lines[0];
    }
};

// One event with the line it must post: the text after the prefix, the message type and the key.
struct MessageCase {
    const char* name;
    std::function<void(QuendrixStatus&)> event;
    std::string text;
    std::int32_t type;
    std::int32_t key;
};

TEST(StandaloneStatusMessages, EachEventPostsItsText) {
    // Some texts hold derived numbers. 250 ms of a 1000 ms buffer is 25.00%, a level of 1.25 is
    // 125.00% and so 25.00% above full, and 0.5 is 50.00% below it. Silence of 1500 ms is shown as
    // 1.500 seconds. An outage in progress pads its seconds, 1m05s, while its end does not, 1m5s.
    const MessageCase cases[] = {
        {"no packets, seconds", [](QuendrixStatus& s) { s.reportNoPackets(5); },
         "Receiving no Quendrix packets since 5s", 1, 1},
        {"no packets, 75 s", [](QuendrixStatus& s) { s.reportNoPackets(75); },
         "Receiving no Quendrix packets since 1m15s", 1, 1},
        {"no packets, 65 s pads", [](QuendrixStatus& s) { s.reportNoPackets(65); },
         "Receiving no Quendrix packets since 1m05s", 1, 1},
        {"back, seconds", [](QuendrixStatus& s) { s.reportStreamBack(30, 2); },
         "Received no Quendrix packets during 30s - Stream is back (received 2 undecodable packets in the meantime)",
         1, 2},
        {"back, 65 s does not pad", [](QuendrixStatus& s) { s.reportStreamBack(65, 0); },
         "Received no Quendrix packets during 1m5s - Stream is back (received 0 undecodable packets in the meantime)",
         1, 2},
        {"version from 0 shown from 1", [](QuendrixStatus& s) { s.reportVersionMismatch(2); },
         "Packet received is from a different version of Quendrix! Packet version is 3. Cannot decode.", 2, 9},
        {"switch", [](QuendrixStatus& s) { s.reportStreamSwitch(); }, "Switching to another stream", 0, 0},
        {"output full", [](QuendrixStatus& s) { s.reportOutputBufferFull(); },
         "MPX Output buffer full, overwriting samples", 3, 0},
        {"out of range", [](QuendrixStatus& s) { s.reportBufferOutOfRange(250.0f, 1000.0f); },
         "Buffer out of range (25.00% / 250ms full) - resetting", 1, 0},
        {"silence no gap covers", [](QuendrixStatus& s) { s.findPacketRange(1500.0f, 123456); },
         "Audio loss\nPackets arrived too late\n1.500 Seconds of silence", 1, 0},
        {"level high", [](QuendrixStatus& s) { s.reportInputLevel(true, 1.25f); },
         "Input level too high! Measured 125.00%, decrease input gain with 25.00%.", 1, 6},
        {"level low", [](QuendrixStatus& s) { s.reportInputLevel(true, 0.5f); },
         "Input level too low! Measured 50.00%, increase input gain with 50.00%.", 1, 6},
        {"level ok", [](QuendrixStatus& s) { s.reportInputLevel(false, 0.75f); },
         "Input level is now OK. Measured 75.00%", 0, 6},
    };
    for (const MessageCase& c : cases) {
        // New parts for each case, so an event cannot rewrite the line of an earlier one or be
        // affected by state it left, such as a stream switch.
        Shared shared;
        StandaloneQuendrixStatus status(shared.targets(), shared.clock);
        c.event(status);
        const auto lines = shared.list.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // The first 20 characters of a line are a prefix and are left out of the comparison.
        EXPECT_EQ(lines[0].text.substr(20), c.text) << c.name;
        EXPECT_EQ(lines[0].type, c.type) << c.name;
        EXPECT_EQ(lines[0].key, c.key) << c.name;
    }
}

TEST_F(StandaloneStatus, AnOutageAndItsEndShareOneLineAndSetTheStreamState) {
    status.reportNoPackets(75);
    EXPECT_EQ(shared.history->streamState(), kStreamMissing);
    status.reportStreamBack(75, 4);
    EXPECT_EQ(shared.history->streamState(), kStreamPresent);
    // Outage and end carry different keys, yet one line remains: the end has taken the place of
    // the outage's line.
    const auto line = onlyLine();
    EXPECT_EQ(line.key, kKeyStreamBack);
    EXPECT_EQ(line.text.substr(20),
              "Received no Quendrix packets during 1m15s - Stream is back (received 4 undecodable packets in the "
              "meantime)");
}

TEST_F(StandaloneStatus, AGapsReportIsRewrittenAsItsCountsChange) {
    const Timestamp from = 1'000'000;
    const Timestamp to = from + 3 * kPacket;
    status.addPacketRange(from, to);
    EXPECT_EQ(onlyLine().text.substr(20),
              "Audio loss\n0 Packets missing / 0 Packets too late\nPlayed 0.000 seconds of silence\n1000000 - 1006120");
    // Sets the missing count to 3. Each packet marked below moves from missing to another count,
    // so the sum stays at 3: first 2 + 1, later 1 + 1 + 1.
    status.countMissingPackets(from, to);  // positions from, +2040, +4080
    status.markPacketRange(from + kPacket, 12.0f, false);
    // The silence starts 5000 samples after the gap ends and is still credited to it, so no
    // separate line appears.
    status.findPacketRange(250.0f, to + 5000);
    EXPECT_EQ(onlyLine().text.substr(20),
              "Audio loss - packets missing\n2 Packets missing / 1 Packets too late\nPlayed 0.250 seconds of silence\n1000000 - 1006120");

    // Shows up as the CPU line at the end of the text once the next call rewrites the report.
    status.setCpuLoadHigh(true);
    // The last argument marks the packet as rebuilt, which counts it as recovered but too late
    // instead of plainly late.
    status.markPacketRange(from, 3.0f, true);
    const auto line = onlyLine();
    EXPECT_EQ(line.key, kKeyAudioLossBase + 0);
    EXPECT_EQ(line.text.substr(20),
              "Audio loss - packets missing\n1 Packets missing / 1 Packets too late / 1 Recovered but too late\nPlayed 0.250 seconds of "
              "silence\n1000000 - 1006120 \nCPU load possibly too high");
}

TEST_F(StandaloneStatus, AnAudioLossNamesItsCause) {
    const Timestamp from = 1'000'000;
    const Timestamp to = from + 3 * kPacket;
    // Every packet there, some late: the loss is the late packets'.
    status.addPacketRange(from, to);
    // The end position is not included, so exactly one packet is counted as missing.
    status.countMissingPackets(from, from + kPacket);
    // Takes that packet back out of the missing count. With none missing and one recovered too
    // late, the cause changes to late packets.
    status.markPacketRange(from, 12.0f, true);
    EXPECT_EQ(shared.list.lines().back().text.substr(20),
              "Audio loss - packets late\n0 Packets missing / 0 Packets too late / 1 Recovered but too late\nPlayed "
              "0.000 seconds of silence\n1000000 - 1006120 ");

    // The output buffer is reset: the jump that follows and the silence it
    // plays are the reset's, whatever the packet counts say.
    shared.clock.advanceSeconds(10);
    // For a while after this report, losses are put down to the reset, even when the counts below
    // show 200 missing packets.
    status.reportBufferOutOfRange(900.0f, 1000.0f);
    shared.clock.advanceSeconds(1);
    // 200 packets of 2040 samples are 408,000, which gives the end position 2408000 in the text.
    status.addPacketRange(2'000'000, 2'000'000 + 200 * kPacket);
    status.countMissingPackets(2'000'000, 2'000'000 + 200 * kPacket);
    status.findPacketRange(4944.0f, 2'000'000 + 10);
    EXPECT_EQ(shared.list.lines().back().text.substr(20),
              "Audio loss - output buffer reset\n200 Packets missing / 0 Packets too late\nPlayed 4.944 seconds of "
              "silence\n2000000 - 2408000");
    // The last gap ends at 2,408,000, so no range covers this position and the silence gets a line
    // of its own. It is still 1 second after the reset and therefore named after it.
    status.findPacketRange(500.0f, 9'000'000);  // silence no gap covers
    EXPECT_EQ(shared.list.lines().back().text.substr(20), "Audio loss - output buffer reset\n0.500 Seconds of silence");

    // Long after the reset, silence no gap covers is late packets' again.
    shared.clock.advanceSeconds(3.5);
    // Now 4.5 seconds after the reset. The tests thus place the end of its effect somewhere
    // between 1 and 4.5 seconds.
    status.findPacketRange(250.0f, 9'000'000);
    EXPECT_EQ(shared.list.lines().back().text.substr(20), "Audio loss\nPackets arrived too late\n0.250 Seconds of silence");
}

TEST_F(StandaloneStatus, TheGapOfAStreamSwitchIsNotALoss) {
    status.reportStreamSwitch();
    status.addPacketRange(10'000, 20'000);  // the switch's own gap: silent
    status.addPacketRange(50'000, 60'000);  // the next gap is reported again
    const auto lines = shared.list.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.substr(20), "Switching to another stream");
    // The silent gap still took the first record, so the first gap that is reported has key offset
    // 1.
    EXPECT_EQ(lines[1].key, kKeyAudioLossBase + 1);

    // After a switch, a gap that did lose packets is still reported.
    status.reportStreamSwitch();
    // Posts nothing by itself, being the first gap after the switch. The missing packets counted
    // next are what bring its line out.
    status.addPacketRange(90'000, 90'000 + 2 * kPacket);
    status.countMissingPackets(90'000, 90'000 + 2 * kPacket);
    EXPECT_EQ(shared.list.lines().back().key, kKeyAudioLossBase + 2);
    // 51 characters reach just past the late count's 0, so the rest of the text is left open.
    EXPECT_EQ(shared.list.lines().back().text.substr(20, 51), "Audio loss - packets missing\n2 Packets missing / 0 ");
}

TEST_F(StandaloneStatus, TheEleventhGapReusesTheFirstRecordUnderKeyThirteen) {
    // Gap i starts at 100,000 * (i + 1), so the eleventh, with i = 10, starts at 1,100,000 and
    // goes into record 0 again.
    for (int i = 0; i < 11; ++i) status.addPacketRange(100'000 * (i + 1), 100'000 * (i + 1) + 500);
    const auto ranges = status.ranges();
    // Sequence numbers start at 0 and keep counting when a record is reused, which tells the new
    // gap from the one it replaced.
    EXPECT_EQ(ranges[0].sequence, 10);
    EXPECT_EQ(ranges[0].from, 1'100'000u);
    EXPECT_EQ(ranges[0].wallTime, shared.clock.wallTicks());
    EXPECT_EQ(shared.list.lines().back().key, 13);
    // Reusing a record does not reuse its line: the first gap's message stays and the eleventh
    // gets a new one.
    EXPECT_EQ(shared.list.lines().size(), 11u);
}

// Gap bookkeeping keeps working hours into a stream, where positions have
// passed 2^32, and on gaps that straddle that point.
TEST_F(StandaloneStatus, GapRangesWorkPastAndAcrossTheThirtyTwoBitWrap) {
    struct Case {
        Timestamp from;
        Timestamp silenceAt;
    };
    // The first gap lies wholly past 2^32. The second starts one packet before it and ends one
    // packet after it, with the silence 100 samples beyond that end.
    const Case cases[] = {
        {5'000'000'000, 5'000'000'000 + 2 * kPacket + 5000},  // 6.5 hours in
        {kWrap - kPacket, kWrap + kPacket + 100},            // the gap straddles the wrap
    };
    for (const Case& c : cases) {
        Shared local;
        StandaloneQuendrixStatus s(local.targets(), local.clock);
        s.addPacketRange(c.from, c.from + 2 * kPacket);
        // Counts two missing packets, of which the late mark below takes one, leaving 1 missing
        // and 1 late.
        s.countMissingPackets(c.from, c.from + 2 * kPacket);
        s.markPacketRange(c.from + kPacket, 1.0f, false);
        s.findPacketRange(100.0f, c.silenceAt);
        const auto r = s.ranges()[0];
        EXPECT_EQ(r.packetsMissing, 1) << c.from;
        EXPECT_EQ(r.latePackets, 1) << c.from;
        EXPECT_FLOAT_EQ(r.silenceMs, 100.0f) << c.from;
        // If the silence failed to match its range, it would post a second line about packets
        // arriving too late.
        ASSERT_EQ(local.list.lines().size(), 1u) << "no silence misreported as late packets";
    }
}

TEST_F(StandaloneStatus, StaleOrEndlessHolesAreBounded) {
    const Timestamp from = 7'000'000;
    status.addPacketRange(from, from + 4'000'000);
    // Adds and rewrites together count what was posted, so an unchanged sum shows that the stale
    // call posted nothing at all.
    const int adds = shared.list.adds() + shared.list.replaces();
    status.countMissingPackets(from + 4080, from);  // backwards: a stale report
    EXPECT_EQ(status.ranges()[0].packetsMissing, 0);
    EXPECT_EQ(shared.list.adds() + shared.list.replaces(), adds);

    status.countMissingPackets(from, from + 4'000'000);  // 1960 packets by the count
    // The hole holds more packets than the limit, so the count stops there instead of growing with
    // the size of the hole.
    EXPECT_EQ(status.ranges()[0].packetsMissing, static_cast<int>(QuendrixStatus::kMaxMissingPackets));
    EXPECT_EQ(shared.list.replaces(), 2) << "one report per record and call";
}

TEST_F(StandaloneStatus, AcceptedPacketsGoIntoTheHistoryAndGpsIntoItsCopy) {
    shared.history->setPlaybackPosition(1000);
    shared.history->setStreamState(kStreamMissing);
    status.packetAccepted(1500, 2040, false, true);
    EXPECT_EQ(shared.history->streamState(), kStreamPresent);
    PacketHistory::Snapshot snap;
    shared.history->snapshot(snap);
    // The packet at 1500 is 500 ahead of playback at 1000. It was passed as a reset packet, so its
    // margin is kept apart from the normal one.
    EXPECT_EQ(snap.slots[snap.head].resetMargin, 500);

    GpsStatus gps;
    gps.lockState = 1;
    gps.nmeaSecond = 43'200;
    status.setGpsStatus(gps);
    EXPECT_EQ(shared.gps.load().lockState, 1);
    EXPECT_EQ(shared.gps.load().nmeaSecond, 43'200u);
    // A status that has not been filled in starts an hour after its last burst, not at zero, where
    // it would look like a fresh one.
    EXPECT_EQ(GpsStatus{}.secondsSinceBurst, 3600.0f);
}

// ---- senders ---------------------------------------------------------------

sockaddr_storage ipv4(const char* address, std::uint16_t port) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return s;
}

sockaddr_storage ipv6(const char* address, std::uint16_t port) {
    // Zeroed first because IPv6 senders are told apart by their whole socket address: leftover
    // bytes in the unset fields would make one sender look like two.
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a.sin6_addr);
    return s;
}

// Turns the four sender callbacks into strings in the order they come, so a test can compare the
// whole sequence. The list has no lock and is used from one thread only.
class RecordingStatus : public QuendrixStatus {
public:
    using QuendrixStatus::QuendrixStatus;
    std::vector<std::string> events;
    void sourceAdded(const char* text) override { events.push_back(std::string("added ") + text); }
    void sourceTimedOut(const char* text) override { events.push_back(std::string("timed out ") + text); }
    void sourceReturned(const char* text) override { events.push_back(std::string("returned ") + text); }
    void sourceTableFull() override { events.push_back("full"); }
};

TEST(PacketSources, IPv4SendersAreTheirAddressIPv6SendersTheirWholeSocketAddress) {
    Shared shared;
    RecordingStatus status(shared.targets());
    const std::int64_t t = 1'000'000'000;
    status.packetReceivedAt(ipv4("192.0.2.7", 5000), t);
    status.packetReceivedAt(ipv4("192.0.2.7", 6000), t + 1);  // another port: the same sender
    status.packetReceivedAt(ipv6("2001:db8::1", 5000), t + 2);
    status.packetReceivedAt(ipv6("2001:db8::1", 5001), t + 3);  // another port: a new sender
    // The two IPv6 entries read the same because the text leaves out the port, although they stand
    // for two senders.
    EXPECT_THAT(status.events, ElementsAre("added 192.0.2.7", "added 2001:db8::1", "added 2001:db8::1"));
}

TEST(PacketSources, SendersTimeOutAfterFiveSecondsAndCanReturn) {
    Shared shared;
    RecordingStatus status(shared.targets());
    // Times are in nanoseconds, so the limit of five seconds is 5'000'000'000.
    const std::int64_t t = 1'000'000'000;
    const auto a = ipv4("198.51.100.1", 1);
    const auto b = ipv4("198.51.100.2", 1);
    status.packetReceivedAt(a, t);
    status.packetReceivedAt(b, t + 5'000'000'000);  // exactly 5 s: a is still active
    // One nanosecond over the limit. The time-out of a is noticed while handling a packet from b;
    // no timer is involved.
    status.packetReceivedAt(b, t + 5'000'000'001);
    // A sender that timed out keeps its slot, so it is reported as returned and not as added.
    status.packetReceivedAt(a, t + 6'000'000'000);
    EXPECT_THAT(status.events, ElementsAre("added 198.51.100.1", "added 198.51.100.2", "timed out 198.51.100.1",
                                           "returned 198.51.100.1"));
}

TEST(PacketSources, AnEleventhActiveSenderIsNotStoredAndTheOldestSlotIsReused) {
    Shared shared;
    RecordingStatus status(shared.targets());
    std::int64_t t = 1'000'000'000;
    for (int i = 0; i < 10; ++i) status.packetReceivedAt(ipv4(fmt::format("10.0.0.{}", i).c_str(), 9), t + i);
    status.packetReceivedAt(ipv4("10.0.1.1", 9), t + 10);
    EXPECT_EQ(status.events.back(), "full");

    // The ten go quiet. The next packet still finds them active (the time-outs
    // are checked after the lookup); the one after it takes the slot seen
    // longest ago.
    t += 20'000'000'000;
    status.events.clear();
    status.packetReceivedAt(ipv4("10.0.1.1", 9), t);
    EXPECT_EQ(status.events.front(), "full");
    // One "full" for the packet itself and then ten time-outs, found after the lookup had already
    // failed.
    EXPECT_EQ(status.events.size(), 11u);
    EXPECT_EQ(status.events.back(), "timed out 10.0.0.9");
    status.events.clear();
    status.packetReceivedAt(ipv4("10.0.1.1", 9), t + 1);
    EXPECT_THAT(status.events, ElementsAre("added 10.0.1.1"));
    const auto sources = status.sources();
    // The longest IPv6 text takes 46 characters with its terminator, so it fits.
    char text[65];
    // The new sender sits in slot 0, which belonged to the sender seen longest ago.
    QuendrixStatus::addressText(sources[0].address, text);
    EXPECT_STREQ(text, "10.0.1.1");
}

TEST(PacketSources, AddressTextsCarryNoPortAndOtherFamiliesAreInvalid) {
    char text[65];
    QuendrixStatus::addressText(ipv4("203.0.113.9", 8854), text);
    EXPECT_STREQ(text, "203.0.113.9");
    // An IPv4 address mapped into IPv6 keeps its IPv6 notation and is not shortened to the plain
    // form.
    QuendrixStatus::addressText(ipv6("::ffff:203.0.113.9", 8854), text);
    EXPECT_STREQ(text, "::ffff:203.0.113.9");
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    QuendrixStatus::addressText(unix, text);
    EXPECT_STREQ(text, "IP Family invalid");
}

// Reception, playout and the sound-card callback report at once. Run under
// ThreadSanitizer too.
TEST(StandaloneStatusThreads, ConcurrentReportersKeepRecordsWhole) {
    Shared shared;
    StandaloneQuendrixStatus status(shared.targets(), shared.clock);
    constexpr int kRounds = 2000;
    std::thread playout([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Starts 50,000 before the wrap and moves 10,000 per round, so round 5 begins exactly
            // at 2^32. The other threads use the same formula and so meet the same gaps.
            const Timestamp from = kWrap - 50'000 + Timestamp(i) * 10'000;
            status.addPacketRange(from, from + 2 * kPacket);
        }
    });
    std::thread packets([&] {
        for (int i = 0; i < kRounds; ++i) {
            const Timestamp from = kWrap - 50'000 + Timestamp(i) * 10'000;
            status.countMissingPackets(from, from + 2 * kPacket);
            status.markPacketRange(from, 1.0f, i % 2 == 0);
            status.packetAccepted(from, 2040, false, false);
            // Mixes in 40 stream switches, so the silencing of the next gap is also set by one
            // thread while another adds gaps.
            if (i % 50 == 0) status.reportStreamSwitch();
        }
    });
    std::thread output([&] {
        for (int i = 0; i < kRounds; ++i) {
            status.findPacketRange(5.0f, kWrap - 50'000 + Timestamp(i) * 10'000 + 100);
        }
    });
    std::thread receive([&] {
        // One sender with times a nanosecond apart, so it is added once and never times out.
        for (int i = 0; i < kRounds; ++i) status.packetReceivedAt(ipv4("192.0.2.1", 1), 1 + i);
    });
    playout.join();
    packets.join();
    output.join();
    receive.join();
    int sequences = 0;
    for (const auto& r : status.ranges()) {
        // The order of the threads is open, and a report may come before its gap exists, so exact
        // counts cannot be expected here.
        EXPECT_GE(r.packetsMissing + r.latePackets + r.lateRebuilt, -2);
        sequences += r.sequence;
    }
    // The last ten gaps hold the last ten sequence numbers.
    EXPECT_EQ(sequences, (kRounds - 10 + kRounds - 1) * 10 / 2);
}

}  // namespace
