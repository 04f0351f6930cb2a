// The packet intake: timestamp classification, port switching and range moves
// (one table of cases on a clock moved by hand), the packet registry's
// statistics, and the arrival watchdog.

#include "net/vks_receiver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/stream_test_support.h"
#include "net/support/stream_values.h"
#include "net/transport_test_support.h"

namespace {

using nettest::Bytes;
using nettest::kPort;
using nettest::kSecond;
using nettest::kWindow;
using qxtest::LogEntry;

// The tests compare this text in full, port number included, so it has to change together with the
// message in the intake.
constexpr const char* kLooksProtected =
    "Packets received on port 8854 look protected, but stream protection is off - they are dropped: switch on "
    "\"Password protect stream\" under Security and give it the stream's key";
constexpr const char* kAnotherStream = "Packets of another stream arrive on port 8854 and are dropped";

// A version-2 packet: every field byte-aligned.
Bytes packet(std::uint32_t ts, std::uint16_t duration = 2040, std::size_t payload = 4) {
    // The filler 0x5A matters once a test turns on the reset flag: payload byte 4 is then read as
    // the flag byte, where 0x5A has the side-data bit 0x10 set and the level bit 0x20 clear.
    Bytes d(8 + payload, 0x5A);
    d[0] = 0x02;
    d[1] = 0x00;
    // The timestamp goes in with its high byte first: shifts of 24, 16, 8 and 0.
    for (int i = 0; i < 4; ++i) d[2 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    d[6] = static_cast<std::uint8_t>(duration >> 8);
    d[7] = static_cast<std::uint8_t>(duration);
    return d;
}

// A recovery header (row 0, k 4, m 2), cut to `length` bytes.
Bytes recoveryPacket(std::uint8_t version, std::uint32_t start, std::size_t length = 11, std::uint16_t duration = 2040) {
    // The fields are written bit by bit, as the single marker bit after the version pushes all
    // later ones off the byte boundaries. They fill 81 bits, so the buffer needs 11 bytes.
    Bytes d(11, 0);
    std::size_t bit = 0;
    auto put = [&](std::uint64_t value, int count) {
        // The highest bit of a value goes first, and bit 0 of the stream is 0x80 of the first
        // byte. The buffer starts as zeros, so it's enough to set the ones.
        for (int i = count - 1; i >= 0; --i, ++bit) {
            if ((value >> i) & 1) d[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        }
    };
    put(version, 8);
    put(1, 1);
    put(start, 32);
    put(duration, 16);
    put(0, 8);
    put(4, 8);
    put(2, 8);
    // A length below 11 cuts the header; a larger one appends zeros that serve as the row, so 19
    // gives a row of 8 bytes.
    d.resize(length);
    return d;
}

// Stands in for the recovery store and notes what the intake hands it. It keeps timestamps, not
// the packet pointers, so nothing here depends on how long a datagram's buffer lives.
class RecordingStore final : public Networking::RecoveryStore {
public:
    void storeNormalPacket(const std::uint8_t*, std::uint32_t, std::int32_t, const VKS::Header& header) override {
        stored.push_back(header.timestamp);
    }
    void acceptRecoveryPacket(const std::uint8_t*, std::uint32_t, const RecoveryHeader& header, std::int32_t) override {
        recoveryRows.push_back(header.startTimestamp);
    }
    // With no block left it returns false and leaves both outputs as they were, which ends a loop
    // that releases passed blocks.
    bool firstBlock(Timestamp& start, Timestamp& end) const override {
        if (blocks.empty()) return false;
        start = blocks.front().first;
        end = blocks.front().second;
        return true;
    }
    // Needs at least one block, since erasing the begin of an empty vector is undefined. Call it
    // after firstBlock has returned true.
    void releaseFirstBlock() override { blocks.erase(blocks.begin()); }
    void releaseWaiting(Timestamp t) override { released.push_back(t); }
    void clear() override { ++clears; }

    std::vector<Timestamp> stored, recoveryRows, released;
    std::vector<std::pair<Timestamp, Timestamp>> blocks;
    int clears = 0;
};

// The decoding receiver's side, as plain settable values, around the intake.
class FakeReceiver final : public PacketConsumer {
public:
    // The store pointer is filled while the intake is being built, through the factory in the
    // options. Tests use it before the first packet is fed. The intake owns the store, so the
    // pointer is good for as long as this receiver lives.
    FakeReceiver(QuendrixInstanceConfig* config, const platform::SteadyClock& clock, RecordingStore*& store)
        : arrivalClock_(&clock), intake_(config, *this, options(store), clock) {}

    void feed(const Bytes& datagram, std::int32_t port = kPort) {
        // The arrival time comes from the same hand-moved clock that the intake reads, so packet
        // ages and the waits between moves agree.
        const std::int64_t arrival = arrivalClock_->nanoseconds();
        intake_.processPacket(datagram.data(), static_cast<std::uint32_t>(datagram.size()), arrival, port);
    }
    void stop() { intake_.stop(); }
    const Networking::PacketRegistry& registry() const { return intake_.registry(); }
    std::int32_t currentPort() const { return intake_.currentPort(); }

    Timestamp playback = 0;
    Timestamp player = 0;
    bool buffered = false;
    std::vector<Timestamp> accepted;
    std::vector<Timestamp> moves;

    void onPacket(const PacketRecord& record) override { accepted.push_back(record.timestamp); }
    Timestamp playbackTimestamp() override { return playback; }
    Timestamp playerPosition() override { return player; }
    bool hasBufferedAudio() override { return buffered; }
    // A real player would go on from the new position, so playback follows the move. The player
    // position stays put; a test that needs it elsewhere sets it itself.
    void moveTo(Timestamp t) override {
        moves.push_back(t);
        playback = t;
    }

private:
    static VKSReceiver::Options options(RecordingStore*& store) {
        VKSReceiver::Options o;
        // Without the timer no thread reports missing packets in the middle of a test, and the
        // recorded events depend on the fed datagrams alone.
        o.runArrivalTimer = false;
        o.recoveryStore = [&store](Networking::RecoveryStore::PacketCallback) {
            auto s = std::make_unique<RecordingStore>();
            // The raw pointer is taken before ownership passes to the intake. The lambda writes
            // through a reference, so the caller's variable must still exist when the intake calls
            // it.
            store = s.get();
            return s;
        };
        return o;
    }
    const platform::SteadyClock* arrivalClock_;
    VKSReceiver intake_;  // last: it calls into the above
};

// A recorded instance, a manual clock and the intake, wired together afresh for each test so that
// no port, range or held packet carries over.
struct IntakeRig {
    // `options` of the instance: a log delivered in place needs no settling.
    explicit IntakeRig(QuendrixInstanceConfig::Options options = {}) : instance(std::move(options)), clock(1000 * kSecond) {
        receiver = std::make_unique<FakeReceiver>(&instance.config, clock, store);
    }

    // The stream's first two packets: they take port 8854 and move the range to `p`.
    void prime(Timestamp p) {
        // The first packet is held and the second, starting exactly 2040 samples later, confirms
        // it, so both are accepted. The cast lets a stream start just below the 32-bit wrap.
        receiver->feed(packet(static_cast<std::uint32_t>(p)));
        receiver->feed(packet(static_cast<std::uint32_t>(p + 2040)));
        receiver->player = p;
    }
    // Lines logged from here on are the case's own.
    void mark() {
        // Log lines may be delivered by another thread. Once the marker line has appeared, the
        // lines logged before it are in too and can be counted as old.
        instance.config.logger.log(QuendrixLogger::kInfo, "-- mark --");
        ASSERT_TRUE(instance.waitForLine("-- mark --"));
        marked = instance.recordedLog().size();
    }
    std::vector<LogEntry> linesSinceMark() {
        // The drained log goes back to the start of the instance, so the first `marked` entries,
        // the marker included, are skipped.
        std::vector<LogEntry> all = instance.drainLog();
        return std::vector<LogEntry>(all.begin() + static_cast<std::ptrdiff_t>(marked), all.end());
    }

    // The receiver uses the config and the clock through pointers, and its factory writes to the
    // store pointer, so these come before it and it is destroyed ahead of them.
    nettest::RecordedInstance instance;
    platform::ManualSteadyClock clock;
    RecordingStore* store = nullptr;
    std::unique_ptr<FakeReceiver> receiver;
    std::size_t marked = 0;
};

TEST(PacketIntake, ClassifiesEveryCase) {
    constexpr Timestamp P = 1'000'000;
    // A case names just what differs from the defaults. An expectation left out is not ignored: it
    // means that nothing of that kind may happen, be it a move, a log line, an event or a message.
    struct Case {
        const char* name;
        bool primed = true;          // packets at P and P + 2040 came before, on port 8854
        bool stoppedSince = false;   // stop came after that first packet
        // 7 s lies beyond the six seconds after a move in which another one is refused.
        double secondsAfterMove = 7; // clock advance after the priming move
        bool buffered = false;
        Timestamp player = P;
        Bytes datagram;
        std::optional<Bytes> confirmedBy = {};  // a second datagram from the same port
        std::int32_t port = kPort;
        int accepted = 0;
        std::optional<Timestamp> moveTo = {};
        std::vector<LogEntry> lines = {};
        std::vector<std::string> events = {};
        std::vector<std::string> messages = {};
        std::vector<Timestamp> keptForRecovery = {};
        std::vector<Timestamp> recoveryRows = {};
    };
    const std::string bitstream = "Bitstream error - decoding failed. Check the log for details";
    // The timestamps sit at the edges of the rules. The window is 1,728,000 samples, 9 s at
    // 192,000 a second: 847 packets of 2040 make 1,727,880 and fit, 848 make 1,729,920 and don't.
    // It reaches back as far, through the 32-bit wrap: 1,000,000 - 1,728,000 becomes 4294239296.
    // The late packet at 424,000 is 576,000 samples behind, so 3000 ms. A recovery row 184 packets
    // ahead ends at 375,360 + 8,159 = 383,519, within 384,000; one packet further it ends at
    // 385,559. Log entries begin with their level.
    const std::vector<Case> cases = {
        {.name = "the first packet is held until the next one confirms it", .primed = false,
         .datagram = packet(5'000'000), .lines = {{1, "Holding packet 5000000 from port 8854 until the next one confirms it"}}},
        {.name = "a confirmed first packet takes the port and moves the range", .primed = false,
         .datagram = packet(5'000'000), .confirmedBy = packet(5'002'040), .accepted = 2, .moveTo = 5'000'000,
         .lines = {{1, "Holding packet 5000000 from port 8854 until the next one confirms it"},
                   {2, "Switching to stream(s) on port 8854"}, {0, "Moving timestamp range to 5000000"}, {2, "Receiving packets."}},
         .keptForRecovery = {5'000'000, 5'002'040}},
        {.name = "first packet after a stop moves even while audio is held", .stoppedSince = true, .buffered = true,
         .datagram = packet(50'000'000), .confirmedBy = packet(50'002'040), .accepted = 2, .moveTo = 50'000'000,
         .lines = {{1, "Holding packet 50000000 from port 8854 until the next one confirms it"},
                   {0, "Moving timestamp range to 50000000"}},
         .keptForRecovery = {50'000'000, 50'002'040}},
        {.name = "in range on the stream's packet grid", .datagram = packet(P + 2040 * 847), .accepted = 1,
         .keptForRecovery = {P + 2040 * 847}},
        {.name = "in range off the grid waits for confirmation", .datagram = packet(P + 3000),
         .lines = {{1, "Holding packet 1003000 from port 8854 until the next one confirms it"}}},
        {.name = "in range at the window's far edge, off the grid, confirmed by the one before",
         .datagram = packet(P + kWindow), .confirmedBy = packet(P + kWindow - 2040), .accepted = 2,
         .lines = {{1, "Holding packet 2728000 from port 8854 until the next one confirms it"}},
         .keptForRecovery = {P + kWindow - 2040, P + kWindow}},
        {.name = "duplicate", .datagram = packet(P),
         .lines = {{1, "Skipping packet timestamped 1000000, it seems to be a duplicate"}}},
        {.name = "late within a second of the move", .secondsAfterMove = 0.5, .datagram = packet(4'294'239'296u),
         .lines = {{1, "Packet timestamped 4294239296 arrived much too late (minimum useful timestamp 1000000)"}}},
        {.name = "late, reported", .secondsAfterMove = 2, .datagram = packet(424'000),
         .lines = {{3, "Packet timestamped 424000 arrived 3000 ms too late (minimum useful timestamp 1000000)"}},
         .events = {"late 424000 3000.0 0"}},
        {.name = "out of range while audio is held", .buffered = true, .datagram = packet(P + kWindow + 1),
         .lines = {{1, "Received packet with out-of-range timestamp 2728001"}, {1, "Discarding packet 2728001"},
                   {1, "Ignoring packet timestamped 2728001, it seems to be out of range"}}},
        {.name = "out of range but near the player", .player = 2'000'000, .datagram = packet(P + 2040 * 848),
         .accepted = 1,
         .lines = {{1, "Received packet with out-of-range timestamp 2729920"},
                   {3, "Received out of range packet 2729920, but playback timestamp is 2000000, accepting"},
                   {1, "Received packet with out-of-range timestamp 2729920"}},
         .keptForRecovery = {P + 2040 * 848}},
        {.name = "a stream switch waits for its confirmation", .datagram = packet(100'000'000),
         .lines = {{1, "Holding packet 100000000 from port 8854 until the next one confirms it"}}},
        {.name = "a confirmed stream switch moves the range", .datagram = packet(100'000'000),
         .confirmedBy = packet(100'002'040), .accepted = 2, .moveTo = 100'000'000,
         .lines = {{1, "Holding packet 100000000 from port 8854 until the next one confirms it"},
                   {1, "Received packet with out-of-range timestamp 100000000"}, {2, "Switching to another stream"},
                   {0, "Moving timestamp range to 100000000"}},
         .events = {"streamSwitch"}, .keptForRecovery = {100'000'000, 100'002'040}},
        {.name = "no second move within six seconds", .secondsAfterMove = 5.9, .datagram = packet(100'000'000),
         .lines = {{1, "Received packet with out-of-range timestamp 100000000"},
                   {3, "Last timestamp move was within the last second, another move not yet allowed"},
                   {1, "Discarding packet 100000000"},
                   {1, "Ignoring packet timestamped 100000000, it seems to be out of range"}}},
        {.name = "other port while audio is held", .buffered = true, .datagram = packet(P + 2040), .port = 9000,
         .lines = {{1, "Skipping packet from port 9000 as that is not the current listening port"}}},
        {.name = "other port too soon after a move", .secondsAfterMove = 3, .datagram = packet(P + 2040), .port = 9000,
         .lines = {{3, "Last timestamp move was within the last second, another move not yet allowed"},
                   {1, "Skipping packet from port 9000 as that is not the current listening port"}}},
        {.name = "port switch", .datagram = packet(P + 4080), .confirmedBy = packet(P + 6120), .port = 9000,
         .accepted = 2,
         .lines = {{1, "Holding packet 1004080 from port 9000 until the next one confirms it"},
                   {2, "Switching to stream(s) on port 9000"}},
         .keptForRecovery = {P + 4080, P + 6120}},
        {.name = "too short for a header", .datagram = Bytes(7, 0x02),
         .lines = {{4, "Invalid packet received - too small for valid header! Received 7 bytes"}},
         .messages = {bitstream}},
        // A refusal says what the datagram was short of. One datagram whose
        // flags overrun it is junk, whatever a protected stream looks like.
        {.name = "header cut short of what its flags announce", .datagram = [] {
             // The datagram has 8 + 2 = 10 bytes, but 64 + 37 = 101 bits need 13, the size the log
             // line names.
             Bytes d = packet(P + 2040, 2040, 2);
             d[1] = 0x01;  // extended: 37 more bits
             return d;
         }(),
         .lines = {{4, "Invalid packet received - too small for the header its flags announce! Received 10 bytes, "
                       "the header needs 13"}},
         .messages = {bitstream}},
        {.name = "reset packet cut inside its reset header", .datagram = [] {
             // At 28 bytes the flag byte is present, but the side data's length, behind the
             // 41-byte block, is not. The need is therefore a lower bound, 8 + 41 + 2 = 51, and
             // the message says "at least".
             Bytes d = packet(P + 2040, 2040, 20);
             d[1] = 0x40;  // reset; flag byte 0x5a: side data after the 41-byte reset header
             return d;
         }(),
         .lines = {{4, "Invalid packet received - too small for the reset blocks its flags announce! Received 28 "
                       "bytes, the header and reset blocks need at least 51"}},
         .messages = {bitstream}},
        {.name = "reset packet whose side data runs past its end", .datagram = [] {
             Bytes d = packet(P + 2040, 2040, 1232);
             d[1] = 0x40;
             d[8 + 4] = 0x10;  // side data only
             // The length has its low byte first: 0x0514 is 1,300. Being inside the datagram it
             // makes the need exact, 8 + 41 + 2 + 1300 = 1351, so "at least" is gone from the
             // message.
             d[8 + 41] = 0x14;  // 1,300 bytes of it
             d[8 + 42] = 0x05;
             return d;
         }(),
         .lines = {{4, "Invalid packet received - too small for the reset blocks its flags announce! Received 1240 "
                       "bytes, the header and reset blocks need 1351"}},
         .messages = {bitstream}},
        {.name = "newer version", .datagram = [] {
             // This timestamp was already received while priming, yet no duplicate is logged: the
             // version is checked earlier. The log names the version as the byte plus one, while
             // the status event keeps the byte itself.
             Bytes d = packet(P + 2040);
             d[0] = 4;
             return d;
         }(),
         .lines = {{4, "Packet received is from a newer version of Quendrix! Packet version is 5. Cannot decode. (Recovered: false)"}},
         .events = {"version 4"}},
        {.name = "recovery header too short", .datagram = recoveryPacket(2, P, 10),
         .lines = {{4, "Received invalid recovery packet"}}},
        {.name = "recovery row of a newer version is still used", .datagram = recoveryPacket(4, P + 2040),
         .lines = {{4, "Recovery packet received is from a newer version of Quendrix! Packet version is 5."}},
         .recoveryRows = {P + 2040}},
        {.name = "recovery row off the stream's packet grid", .datagram = recoveryPacket(2, P + 3000),
         .lines = {{1, "Ignoring recovery packet with ts 1003000, k 4, m 2: not a block of the stream"}}},
        {.name = "recovery row of another packet duration", .datagram = recoveryPacket(2, P + 4080, 11, 1020),
         .lines = {{1, "Ignoring recovery packet with ts 1004080, k 4, m 2: not a block of the stream"}}},
        // Twice the Delay (1 s) ahead: 384,000 samples; the blocks end 8,159 after their start.
        {.name = "recovery row ending within twice the Delay ahead", .datagram = recoveryPacket(2, P + 2040 * 184),
         .recoveryRows = {P + 2040 * 184}},
        {.name = "recovery row ending further ahead", .datagram = recoveryPacket(2, P + 2040 * 185),
         .lines = {{1, "Ignoring recovery packet with ts 1377400, k 4, m 2: not a block of the stream"}}},
        {.name = "recovery row out of range", .buffered = true,
         .datagram = recoveryPacket(2, static_cast<std::uint32_t>(P - 2040 * 1000)),
         .lines = {{1, "Received packet with out-of-range timestamp 4293927296"}, {1, "Discarding packet 4293927296"},
                   {1, "Ignoring recovery packet with ts 4293927296, k 4, m 2 because it is out of range"}}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntakeRig intake;
        FakeReceiver& r = *intake.receiver;
        if (c.primed) {
            intake.prime(P);
            // The stop comes after priming, so the receiver still knows its port and the log shows
            // no port switch, but the next confirmed stream may move the range even while audio is
            // held.
            if (c.stoppedSince) r.stop();
            intake.clock.advanceSeconds(c.secondsAfterMove);
        }
        r.buffered = c.buffered;
        // Set after priming, because prime() writes the player position too and would overwrite
        // the case's value.
        r.player = c.player;
        // Priming leaves packets, moves and events of its own, so the counts are taken here and
        // the checks below look at what was added.
        const std::size_t acceptedBefore = r.accepted.size();
        const std::size_t movesBefore = r.moves.size();
        const std::size_t storedBefore = intake.store->stored.size();
        const std::size_t eventsBefore = intake.instance.status->events().size();
        const std::size_t messagesBefore = intake.instance.messages.lines().size();
        // The marker goes in last before the feed, when priming and a possible stop have logged
        // what they had to.
        intake.mark();

        r.feed(c.datagram, c.port);
        if (c.confirmedBy) r.feed(*c.confirmedBy, c.port);

        EXPECT_EQ(r.accepted.size() - acceptedBefore, static_cast<std::size_t>(c.accepted));
        // A case with a move allows exactly one; without one the count must not change, so a move
        // to the place already reached would show as well.
        if (c.moveTo) {
            ASSERT_EQ(r.moves.size(), movesBefore + 1);
            EXPECT_EQ(r.moves.back(), *c.moveTo);
        } else {
            EXPECT_EQ(r.moves.size(), movesBefore);
        }
        // The order counts: a held packet confirmed by the one before it is stored after that one,
        // in playing order, though it arrived first.
        EXPECT_EQ(std::vector<Timestamp>(intake.store->stored.begin() + static_cast<std::ptrdiff_t>(storedBefore),
                                         intake.store->stored.end()),
                  c.keptForRecovery);
        EXPECT_EQ(intake.store->recoveryRows, c.recoveryRows);
        const auto events = intake.instance.status->events();
        EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(eventsBefore), events.end()), c.events);
        const auto bodies = intake.instance.messages.bodies();
        std::vector<std::string> newMessages(bodies.begin() + static_cast<std::ptrdiff_t>(messagesBefore), bodies.end());
        // A message may end in a line break that the expected texts leave out.
        for (std::string& m : newMessages) {
            if (!m.empty() && m.back() == '\n') m.pop_back();
        }
        EXPECT_EQ(newMessages, c.messages);
        EXPECT_EQ(intake.linesSinceMark(), c.lines);
    }
}

// A sender of a newer version that keeps sending: its log line backs off to
// once a minute after 30 s, its status report stays once a second, so that a
// message list that other messages overran shows the fault again at once.
TEST(PacketIntake, ANewerVersionIsReportedEverySecondWhileItLasts) {
    constexpr Timestamp P = 1'000'000;
    IntakeRig intake;
    intake.prime(P);
    intake.mark();
    Bytes datagram = packet(P + 2040);
    // The same datagram can be fed again and again, as its version is refused before it could be
    // dropped as a duplicate.
    datagram[0] = 4;
    constexpr int kSeconds = 45;
    std::vector<int> reportsInSecond(kSeconds, 0);
    // Two feeds fall into each second, numbers 0 and 1 into second 0, so a correct count of one
    // shows both that the fault is reported and that the second feed is held back.
    for (int half = 0; half < 2 * kSeconds; ++half) {
        const std::size_t before = intake.instance.status->events().size();
        intake.receiver->feed(datagram);
        reportsInSecond[static_cast<std::size_t>(half / 2)] +=
            static_cast<int>(intake.instance.status->events().size() - before);
        intake.clock.advanceSeconds(0.5);
    }
    for (int second = 0; second < kSeconds; ++second) {
        EXPECT_EQ(reportsInSecond[static_cast<std::size_t>(second)], 1) << "second " << second;
    }
    std::size_t logged = 0;
    for (const LogEntry& line : intake.linesSinceMark()) {
        if (line.text.starts_with("Packet received is from a newer version")) ++logged;
    }
    // The log has fewer lines than the 45 status reports, which shows that the two limits run
    // separately.
    EXPECT_EQ(logged, 31u) << "30 s once a second, then once a minute";
}

// A second encoder sends to the port while the stream plays: its packets are
// dropped, and that is said once, then once a minute with the count, in the
// log and the message list. Neither a stray datagram nor the stream's own
// restart elsewhere (the old packets stop) is taken for one.
TEST(PacketIntake, AnotherStreamOnThePortIsSaidOnceThenOnceAMinute) {
    constexpr Timestamp P = 1'000'000;
    // 2^28 samples lie far outside the window, so these packets can't be mistaken for late or
    // early ones of the stream being played.
    constexpr Timestamp Q = P + (Timestamp{1} << 28);
    struct Case {
        const char* name;
        double seconds;
        bool streamPlays;   // the stream played goes on between the dropped packets
        bool othersFollow;  // each dropped packet follows the one before
        std::vector<std::string> reports;
    };
    // Once the first report is out, packets come at ten a second: of the 600 in a minute one
    // carries the next report and 599 are left out. The other two cases lack one condition each,
    // the first of them followers, the second a stream that goes on playing.
    const std::vector<Case> cases = {
        {"a second stream for 125 s", 125, true, true,
         {kAnotherStream, std::string(kAnotherStream) + " (599 repeats left out)",
          std::string(kAnotherStream) + " (599 repeats left out)"}},
        {"stray datagrams far off", 5, true, false, {}},
        {"the stream restarted elsewhere", 5, false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntakeRig in;
        FakeReceiver& r = *in.receiver;
        in.prime(P);
        in.clock.advanceSeconds(7);
        // Held audio keeps the range where it is, so the other stream is dropped and can't take
        // over as a confirmed switch would.
        r.buffered = true;
        in.mark();
        std::vector<std::string> reports;
        // A pair of packets every 0.1 s: the rule counts time, not packets.
        const int steps = static_cast<int>(c.seconds / 0.1);
        for (int i = 0; i < steps; ++i) {
            if (c.streamPlays) {
                // Priming used the first two places on the grid, so the stream goes on at i + 2.
                // For i = 0 that is P + 4080.
                const Timestamp ours = P + 2040 * static_cast<Timestamp>(i + 2);
                // Playback and player move along with the stream; otherwise it would in time run
                // out of the window and its own packets would be refused.
                r.playback = r.player = ours;
                r.feed(packet(static_cast<std::uint32_t>(ours)));
            }
            // Followers are 2040 apart, one packet's duration. Strays are 7,000 times a square
            // apart, so the gaps are 7,000, 21,000, 35,000 and so on, and none confirms the one
            // before.
            const Timestamp theirs = Q + (c.othersFollow ? 2040 * static_cast<Timestamp>(i) : 7'000 * i * i);
            r.feed(packet(static_cast<std::uint32_t>(theirs)));
            in.clock.advanceSeconds(0.1);
            if (i % 50 == 0) in.instance.settle();  // the trace lines must not fill the queue
        }
        for (const LogEntry& line : in.linesSinceMark()) {
            if (line.text.starts_with(kAnotherStream)) {
                EXPECT_EQ(line.level, QuendrixLogger::kWarning);
                reports.push_back(line.text);
            }
        }
        EXPECT_EQ(reports, c.reports);
        // The list raises the count of a line whose text it holds already, stamp and all: two posts within
        // one second of the wall clock, which goes on beside the test's own, make one line. Count the posts.
        int posted = 0;
        for (const auto& line : in.instance.messages.lines()) {
            if (line.body().starts_with(kAnotherStream)) posted += line.count;
        }
        EXPECT_EQ(posted, static_cast<int>(c.reports.size()));
        // The foreign packets must not cost the played stream anything: all its packets are
        // accepted, the two from priming included.
        if (c.streamPlays) EXPECT_EQ(r.accepted.size(), static_cast<std::size_t>(steps + 2));
    }
}

// With protection off, a datagram whose flags overrun it is junk, as random
// bytes are about every other time. Only such datagrams from one port at a
// stream's pace for a few seconds, while no plain packet is handed on, are
// said to be a protected stream, with what to do: a stream key where
// protection was switched on without one.
TEST(PacketIntake, OnlyAProtectedStreamsPaceForSecondsIsSaidToBeOne) {
    constexpr Timestamp P = 1'000'000;
    const std::string junk = "Invalid packet received - too small for the ";
    const std::string bitstream = "Bitstream error - decoding failed. Check the log for details";
    const std::string noKey =
        "Stream protection is on, but no stream key is set - packets received on port 8854 look protected and are "
        "dropped: give the stream's key under Security (\"New password\", then \"Password to hash\", or \"New hash\", "
        "then \"Activate hash\")";
    // 4.2 s of a protected stream: its packets and recovery rows, as an encoder sends them.
    const std::vector<rxtest::StreamDatagram> stream = rxtest::writeStream(
        R"({"version": 3, "start": 50000000, "packets": 396, "k": 4, "m": 2, "payload": "bytes", "seed": 7, )"
        R"("key": "000102030405060708090a0b0c0d0e0f"})");
    const Bytes overrun = [] {
        Bytes d = packet(P + 2040, 2040, 2);
        d[1] = 0x01;  // extended: 37 more bits than the datagram holds
        return d;
    }();
    // The ways of feeding differ in pace and length. Eight datagrams 0.6 s apart last long enough
    // but come too slowly; 250 at 10 ms have the pace but end after 2.5 s. Both must stay without
    // a diagnosis.
    enum class Feed { kLone, kSpread, kBurst, kProtected, kProtectedBesidePlain };
    struct Case {
        const char* name;
        Feed feed;
        bool protectionWanted = false;
        std::string said = {};  // the diagnosis; empty: none
    };
    const std::vector<Case> cases = {
        {"a lone datagram", Feed::kLone},
        {"eight spread over 4.2 s", Feed::kSpread},
        {"a burst of 2.5 s at a stream's pace", Feed::kBurst},
        {"a protected stream", Feed::kProtected, false, kLooksProtected},
        {"a protected stream, protection switched on without a key", Feed::kProtected, true, noKey},
        {"a protected stream beside the plain one played", Feed::kProtectedBesidePlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a single thread, messages are there as soon as the feed returns, so the time read
        // after a datagram belongs to that datagram.
        IntakeRig in({.singleThreaded = true});
        FakeReceiver& r = *in.receiver;
        // This is the wish alone; no key is set, so protection isn't in force and the datagrams
        // are read as plain ones. The flag decides which of the two diagnoses is given.
        in.instance.config.settings.streamProtectionWanted.store(c.protectionWanted);
        in.prime(P);
        in.clock.advanceSeconds(7);
        in.mark();
        const std::int64_t start = in.clock.nanoseconds();
        std::optional<double> saidAfter;
        // Both wordings are recognised in each case, so that the wrong one for a case is found and
        // then fails the comparison of the full text.
        auto diagnosis = [](const std::string& text) {
            return text.starts_with("Packets received on port 8854 look protected") ||
                   text.starts_with("Stream protection is on, but");
        };
        auto feed = [&](const Bytes& datagram) {
            r.feed(datagram);
            // The first sighting is what is timed; later datagrams must not overwrite it.
            if (saidAfter) return;
            for (const std::string& body : in.instance.messages.bodies()) {
                if (diagnosis(body)) saidAfter = static_cast<double>(in.clock.nanoseconds() - start) / 1e9;
            }
        };
        switch (c.feed) {
        case Feed::kLone:
            feed(overrun);
            break;
        case Feed::kSpread:
            for (int i = 0; i < 8; ++i, in.clock.advanceSeconds(0.6)) feed(overrun);
            break;
        case Feed::kBurst:
            for (int i = 0; i < 250; ++i, in.clock.advanceSeconds(0.01)) feed(overrun);
            break;
        case Feed::kProtected:
        case Feed::kProtectedBesidePlain: {
            Timestamp plain = P + 4080;
            for (const rxtest::StreamDatagram& d : stream) {
                if (!d.recovery) {
                    // Each packet goes out once its samples are due.
                    in.clock.set(start + static_cast<std::int64_t>(d.timestamp - stream.front().timestamp) * kSecond / 192'000);
                    // A plain packet handed on at each step contradicts the idea of a protected
                    // stream, so the diagnosis must not come although the same datagrams arrive.
                    // Playback follows, to keep the plain packets in range.
                    if (c.feed == Feed::kProtectedBesidePlain) {
                        r.playback = r.player = plain;
                        feed(packet(static_cast<std::uint32_t>(plain)));
                        plain += 2040;
                    }
                }
                feed(d.data);
            }
            break;
        }
        }
        if (c.said.empty()) {
            EXPECT_FALSE(saidAfter) << *saidAfter << " s in";
        } else {
            EXPECT_TRUE(saidAfter);
            // The diagnosis takes about three seconds of evidence. Using value_or keeps these
            // checks from reading an empty optional when it never came; 0.0 then fails the lower
            // bound.
            EXPECT_GE(saidAfter.value_or(0.0), 3.0);
            EXPECT_LT(saidAfter.value_or(0.0), 3.5);  // from the stream's first datagram, which may not overrun
        }
        // Junk is said as junk, at its usual level, till the datagrams show a protected stream.
        std::size_t junkBefore = 0, junkAfter = 0, saidLines = 0;
        for (const LogEntry& line : in.linesSinceMark()) {
            // The log is in order, so whether the diagnosis has been seen yet decides which
            // counter goes up. After it no junk line may appear at error level.
            if (line.text.starts_with(junk) && line.level == QuendrixLogger::kError) ++(saidLines == 0 ? junkBefore : junkAfter);
            if (diagnosis(line.text)) {
                EXPECT_EQ(line.text, c.said);
                EXPECT_EQ(line.level, QuendrixLogger::kError);
                ++saidLines;
            }
        }
        EXPECT_GT(junkBefore, 0u);
        EXPECT_EQ(junkAfter, 0u);
        // The diagnosis is logged once, even though the stream keeps sending for another second or
        // so.
        EXPECT_EQ(saidLines, c.said.empty() ? 0u : 1u);
        std::size_t bitstreamMessages = 0;
        for (const std::string& body : in.instance.messages.bodies()) bitstreamMessages += body.starts_with(bitstream);
        // The general message must come in every case, since the first junk datagrams arrive
        // before anything can be concluded from them.
        EXPECT_GT(bitstreamMessages, 0u);
    }
}

// Plain or protected: anyone can send to the port.
TEST(PacketIntake, AStreamStartsOrMovesOnlyWhenTheNextPacketConfirms) {
    struct Step {
        Bytes datagram;
        std::int32_t port = kPort;
    };
    // The steps run without any clock advance, so the outcome depends on the order, port and
    // timestamps of the datagrams alone.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Timestamp> moves;
        // Accepted packets are listed in playing order, which differs from the order of arrival
        // when an earlier packet confirms a held one.
        std::vector<Timestamp> accepted;  // also what is kept for recovery
        // 0 means that no stream was confirmed and so no port was taken.
        std::int32_t port = 0;            // the intake's port afterwards
    };
    // The row is a block starting at 1000 and would fit the stream that follows, so what keeps it
    // out is the missing confirmation, not its content.
    const Bytes row = recoveryPacket(2, 1000, 19);  // a plausible row of 8 bytes
    const std::vector<Case> cases = {
        {"a lone packet is held", {{packet(1000)}}, {}, {}},
        {"the next one confirms", {{packet(1000)}, {packet(3040)}}, {1000}, {1000, 3040}, kPort},
        {"one that does not follow is held beside it",
         {{packet(1000)}, {packet(9000)}, {packet(11040)}}, {9000}, {9000, 11040}, kPort},
        {"stray packets between two of the stream do not push the first out", [] {
             std::vector<Step> steps{{packet(1000)}};
             // The strays are 7,000 apart with a duration of 2040, so they don't confirm one
             // another. With the first packet that makes 32 held at once, and the first must still
             // be there when 3040 arrives (1000 + 2040).
             for (std::uint32_t i = 0; i < 31; ++i) steps.push_back({packet(50'000'000 + i * 7'000)});
             steps.push_back({packet(3040)});
             return steps;
         }(), {1000}, {1000, 3040}, kPort},
        {"the one before confirms too, played in order", {{packet(3040)}, {packet(1000)}}, {1000}, {1000, 3040}, kPort},
        {"another port confirms nothing", {{packet(1000)}, {packet(3040), kPort + 1}}, {}, {}},
        {"a port switch waits for its confirmation too",
         {{packet(1000), kPort + 1}, {packet(3040), kPort + 1}}, {1000}, {1000, 3040}, kPort + 1},
        {"rows count only within a confirmed range",
         {{row}, {packet(1000)}, {row}, {packet(3040)}}, {1000}, {1000, 3040}, kPort},
        // The decoder's limit: 2048 codec samples per channel, 5 composite each.
        {"the longest packet the decoder takes", {{packet(1000, 10244)}, {packet(11244)}}, {1000}, {1000, 11244}, kPort},
        {"one sample more is no packet", {{packet(1000, 10245)}, {packet(11245)}}, {}, {}},
        {"no samples is no packet", {{packet(1000, 0)}, {packet(1000)}}, {}, {}},
        {"no pilot word is no packet", {{packet(1000, 2040, 1)}, {packet(3040)}}, {}, {}},
    };
    // Both settings must give identical results: confirmation does not depend on whether the
    // stream is protected.
    for (const bool guarded : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (guarded ? ", protected" : ", plain"));
            IntakeRig in;
            in.instance.config.settings.streamProtected.store(guarded);
            for (const Step& step : c.steps) in.receiver->feed(step.datagram, step.port);
            EXPECT_EQ(in.receiver->moves, c.moves);
            EXPECT_EQ(in.receiver->accepted, c.accepted);
            // What the consumer gets and what is kept for recovery must agree, including the held
            // packet, which is passed on late to both.
            EXPECT_EQ(in.store->stored, c.accepted);
            // In the case with rows both arrive before the confirming packet, so neither may reach
            // the store, not even afterwards.
            EXPECT_TRUE(in.store->recoveryRows.empty());
            EXPECT_EQ(in.receiver->currentPort(), c.port);
            in.instance.drainLog();
        }
    }
}

// An encoder restarted elsewhere: its first packet moves the range once the next confirms it.
TEST(PacketIntake, AStreamsJumpWaitsForConfirmation) {
  for (const bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "protected" : "plain");
    IntakeRig in;
    in.instance.config.settings.streamProtected.store(guarded);
    in.receiver->feed(packet(1000));
    in.receiver->feed(packet(3040));
    // A row for the block at 1000 is taken now, as two packets have confirmed the stream and its
    // start and duration match the grid.
    in.receiver->feed(recoveryPacket(2, 1000, 19));
    EXPECT_EQ(in.store->recoveryRows, std::vector<Timestamp>{1000});
    // Past the six seconds in which a second move is refused, so that confirmation is the one
    // thing the jump still waits for.
    in.clock.advanceSeconds(7);
    // A stray packet far away, then the stream it claims to start.
    in.receiver->feed(packet(90'000'000));
    // 5080 continues the grid (3040 + 2040) and is accepted at once, without disturbing the packet
    // held for the other place.
    in.receiver->feed(packet(5080));  // the old stream goes on meanwhile
    EXPECT_EQ(in.receiver->moves, std::vector<Timestamp>{1000});
    in.receiver->feed(packet(90'002'040));
    EXPECT_EQ(in.receiver->moves, (std::vector<Timestamp>{1000, 90'000'000}));
    // The held packet counts from its confirmation, so it comes after 5080 although it arrived
    // before it.
    EXPECT_EQ(in.receiver->accepted, (std::vector<Timestamp>{1000, 3040, 5080, 90'000'000, 90'002'040}));
    in.instance.drainLog();
  }
}

TEST(PacketIntake, ReleasesRecoveryBlocksThatPlaybackHasPassed) {
    IntakeRig intake;
    intake.prime(1'000'000);
    FakeReceiver& r = *intake.receiver;
    // Blocks end before, at, and after the playback position; the middle one
    // is still needed (its end is the position itself).
    intake.store->blocks = {{900'000, 999'999}, {990'000, 1'000'000}, {1'100'000, 1'200'000}};
    intake.mark();
    // Blocks are released while a packet is taken in. This one is next on the grid, so it adds no
    // log line about being held.
    r.feed(packet(1'004'080));
    ASSERT_EQ(intake.store->blocks.size(), 2u);
    EXPECT_EQ(intake.store->blocks.front().first, 990'000u);
    EXPECT_EQ(intake.linesSinceMark(),
              (std::vector<LogEntry>{{1, "Clearing recovery block 900000-999999 (moving to 1000000)"}}));
}

TEST(PacketRegistry, AccountsForGapsOnlyOncePlaybackHasPassed) {
    IntakeRig intake;
    FakeReceiver& r = *intake.receiver;
    // A stream that starts just before the 32-bit wrap and crosses it.
    const std::uint32_t start = 0xFFFFFFFFu - 3 * 2040;
    intake.prime(start);
    std::uint32_t t = start;
    for (int i = 1; i <= 6; ++i) {
        t += 2040;
        // The timestamp has moved on by now, which leaves the gap. The round for i = 1 repeats
        // priming's second packet and falls out as a duplicate.
        if (i == 4) continue;  // lost on the way
        r.feed(packet(t));
    }
    // Nothing is accounted while playback has not passed the packets.
    EXPECT_EQ(intake.instance.status->events().size(), 0u);
    // Playback moves on past them all; the next packet's intake accounts for them.
    r.playback = t + 2040;
    // Accounting happens when a packet comes in, not when playback moves, so one more packet is
    // needed to set it off.
    r.feed(packet(t + 2040));
    const std::uint32_t missing = start + 4 * 2040;
    EXPECT_EQ(intake.instance.status->events(),
              (std::vector<std::string>{"missing " + std::to_string(missing) + " " + std::to_string(missing + 2040)}));
    // The last end is that of the packet for i = 6. The packet just fed begins where playback
    // stands, so it isn't counted yet.
    EXPECT_EQ(intake.receiver->registry().lastEnd(), static_cast<std::uint32_t>(t + 2040));
    const auto log = intake.instance.drainLog();
    EXPECT_EQ(qxtest::countLines(log, "Packet stats: Missed 2040 samples (did not receive packet with timestamp " +
                                           std::to_string(missing) + ", now @ " + std::to_string(missing + 2040) + ")"),
              1);
}

TEST(PacketRegistry, ForgetsATimestampNineSecondsAfterItArrived) {
    IntakeRig intake;
    FakeReceiver& r = *intake.receiver;
    const std::int64_t t0 = intake.clock.nanoseconds();
    intake.prime(1'000'000);
    intake.clock.set(t0 + kSecond / 2);
    r.feed(packet(1'004'080));
    // The nine seconds run from a packet's own arrival, here half a second after the priming. The
    // two priming packets are already past theirs at this point, the third is 1 ns short.
    intake.clock.set(t0 + 9 * kSecond + kSecond / 2 - 1);
    r.feed(packet(1'004'080));  // 1 ns short of nine seconds: still a duplicate
    // Two from priming and the one at 1,004,080; the repeat was dropped.
    EXPECT_EQ(r.accepted.size(), 3u);
    intake.clock.set(t0 + 9 * kSecond + kSecond / 2);
    r.feed(packet(1'004'080));  // exactly nine seconds: forgotten, taken again
    EXPECT_EQ(r.accepted.size(), 4u);
    // Playback passes the second copy: it ends where the first ended.
    r.playback = 1'999'600;
    intake.clock.set(t0 + 19 * kSecond);
    r.feed(packet(1'999'600));
    // Each expiry lets the recovery store drop its waiting copies.
    EXPECT_EQ(intake.store->released, (std::vector<Timestamp>{1'000'000, 1'002'040, 1'004'080, 1'004'080}));
    // The gap up to 1,999,600 is not reported as missing, since playback stands at that packet's
    // start and hasn't passed it.
    EXPECT_TRUE(intake.instance.status->events().empty());
    const auto log = intake.instance.drainLog();
    EXPECT_EQ(qxtest::countLines(log, "Received packet with double timestamp 1006120, receiving double stream"), 1);
    EXPECT_EQ(qxtest::countLines(log, "Skipping packet timestamped 1004080, it seems to be a duplicate"), 1);
}

TEST(ArrivalWatchdog, ReportsAnOutageOnceEachWay) {
    // The folder is declared first so that it outlives the instance, whose notifier asks for the
    // path through a reference.
    logtest::TempFolder folder;
    QuendrixInstanceConfig::Options options;
    options.notificationFolder = [&folder] { return folder.path().string(); };
    nettest::RecordedInstance instance(std::move(options));
    instance.config.settings.notifyOnDrop.store(true);
    instance.config.settings.notifyOnOk.store(true);
    platform::ManualSteadyClock clock(50 * kSecond);
    // The last argument turns the thread off; time passes for the watchdog when tick() is called
    // here.
    Networking::PacketArrivalWatchDog watchdog(&instance.config, clock, false);

    watchdog.packetArrived();  // not armed yet: the first packet is announced
    watchdog.setArmed(true);
    // Seconds 1 to 4 stay silent. From the fifth on each tick sends a status event, while the log
    // line and the notification come just once.
    for (int second = 1; second <= 7; ++second) {
        clock.advanceSeconds(1);
        watchdog.tick();
    }
    EXPECT_FALSE(watchdog.receiving());
    // Useless packets are counted but don't end the outage. Their number goes into the message
    // when a useful one arrives.
    watchdog.countUselessPacket();
    watchdog.countUselessPacket();
    watchdog.packetArrived();
    // The second arrival must change nothing: the return is announced once.
    watchdog.packetArrived();
    EXPECT_TRUE(watchdog.receiving());
    watchdog.setArmed(false);
    clock.advanceSeconds(5);
    watchdog.tick();  // not armed: the status object hears of it, nobody else
    EXPECT_TRUE(watchdog.receiving());

    EXPECT_EQ(instance.status->events(), (std::vector<std::string>{"noPackets 5", "noPackets 6", "noPackets 7",
                                                                   "streamBack 7 2", "noPackets 5"}));
    // The notifier works apart from the calling code, so its files are waited for. Two in all: one
    // for the drop and one for the return, none for the outage while unarmed.
    ASSERT_TRUE(qxtest::waitUntil([&] { return instance.config.notifier.handledCount() == 2; }));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / FileEventNotifier::kNoStreamFile));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / FileEventNotifier::kStreamOkFile));
    const auto log = instance.drainLog();
    EXPECT_EQ(log, (std::vector<LogEntry>{{2, "Receiving packets."},
                                          {3, "No packets in timestamp range received for at least 5 seconds!"},
                                          {2, "Receiving packets again (received 2 useless packets in the meantime)."}}));
}

TEST(ArrivalWatchdog, ItsThreadPollsAndStopsAtOnce) {
    nettest::RecordedInstance instance;
    platform::ManualSteadyClock clock(0);
    // Left at its default, the last argument starts the polling thread. The object is on the heap
    // so that its destruction can be timed.
    auto watchdog = std::make_unique<Networking::PacketArrivalWatchDog>(&instance.config, clock);
    // The clock jumps from 0 to 6 in one go, so the first report says 6 and the 5 is skipped.
    clock.advanceSeconds(6);
    ASSERT_TRUE(qxtest::waitUntil([&] { return !instance.status->events().empty(); }, 3.0));
    // Further polls may have added events by now, so just the first one is checked.
    EXPECT_EQ(instance.status->events().front(), "noPackets 6");
    const auto before = std::chrono::steady_clock::now();
    // Destruction has to wake the thread and wait for it to finish. The limit of 0.2 s would be
    // missed by a thread that slept out a long poll interval first.
    watchdog.reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(), 0.2);
}

}  // namespace
