// Reception end to end over loopback: a stream written by the Python packet
// writers (decodable payloads, recovery rows from an independent encoder) is
// sent to a running receiver once whole and once with packets dropped,
// duplicated and reordered. Where the redundancy allows, the lost packets come
// back flagged as rebuilt with their bytes intact, and the player receives the
// same decoded chunks either way. The stream runs across the 32-bit timestamp
// wrap. Malformed recovery rows are refused with their lines. A plain stream
// among hostile datagrams (forged recovery rows, random junk of every version)
// still gets every packet its own rows can rebuild.

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/quendrix_block_decoder.h"
#include "receiver/quendrix_receiver.h"
#include "receiver/reception_test_support.h"
#include "net/support/stream_values.h"
#include "net/vks_packet.h"

namespace {

using nettest::Bytes;
using nettest::kDuration;
using rxtest::StreamDatagram;

constexpr int kPackets = 80;
constexpr int kK = 4;
constexpr int kM = 2;
// Thirty packets before the 32-bit wrap.
constexpr std::uint32_t kStart = static_cast<std::uint32_t>(4'294'967'296ull - 30ull * kDuration);

// The codec's decoder, with a note of every record it is given.
class RecordingDecoder final : public QuendrixReceiver::Decoder {
public:
    RecordingDecoder(QuendrixInstanceConfig* config, DecodedSampleRing* ring) : real_(config, ring) {}

    struct Seen {
        Timestamp timestamp;
        bool recovered;
        Bytes payload;
    };

    void reset(const PacketRecord& record, DecodeContext* context) override {
        note(record);
        real_.reset(record, context);
    }
    void decodePacket(const PacketRecord& record, DecodeContext* context) override {
        note(record);
        real_.decodePacket(record, context);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void note(const PacketRecord& record) {
        std::lock_guard lock(mutex_);
        seen_.push_back({record.timestamp, record.recovered,
                         Bytes(record.payload, record.payload + std::max(record.payloadSize, 0))});
    }
    QuendrixBlockDecoder real_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

constexpr const char* kKey = "3c1f0a9e5d7b2468ace013579bdf8642";

// A running receiver on a loopback port with a recording player; with a key,
// it takes only a stream protected with that key.
struct Station {
    explicit Station(const char* key = nullptr) {
        if (key != nullptr) {
            instance.config.settings.setText(RuntimeSettings::kActiveStreamKey, key);
            instance.config.settings.streamProtected.store(true);
        }
        player = std::make_shared<rxtest::RecordingPlayer>(&instance.config);
        QuendrixReceiver::Options options;
        options.runArrivalTimer = false;
        options.decoder = [this](QuendrixInstanceConfig* config, DecodedSampleRing* ring) {
            auto d = std::make_unique<RecordingDecoder>(config, ring);
            decoder = d.get();
            return d;
        };
        receiver = std::make_unique<QuendrixReceiver>(player, &instance.config, std::move(options));
        port = nettest::freeUdpPort();
        receiver->transport().setSourcePort(receiver->transport().addSource(), port);
        receiver->start();
        sender = std::make_unique<nettest::UdpSender>("127.0.0.1", port);
    }
    ~Station() {
        receiver->stop();
        receiver.reset();
    }
    void send(const Bytes& d) { sendFrom(*sender, d); }
    // From a socket of the caller's own, counted with the station's.
    void sendFrom(nettest::UdpSender& from, const Bytes& d) {
        ASSERT_TRUE(from.send(d));
        ++sent;
    }
    // Datagrams sent that the receive ring has not taken in yet.
    std::uint64_t untaken() const { return sent - receiver->transport().datagramsStored(); }
    // Sends and keeps the ring's intake close behind, so the socket's buffer
    // never overflows and only what the test drops is lost.
    void sendPaced(const Bytes& d) {
        send(d);
        if (sent % 64 == 0) ASSERT_TRUE(qxtest::waitUntil([&] { return untaken() <= 64; }));
    }

    nettest::RecordedInstance instance;
    std::shared_ptr<rxtest::RecordingPlayer> player;
    RecordingDecoder* decoder = nullptr;
    std::unique_ptr<QuendrixReceiver> receiver;
    int port = 0;
    std::unique_ptr<nettest::UdpSender> sender;
    std::uint64_t sent = 0;
};

std::vector<StreamDatagram> writeTestStream(const std::string& extra) {
    return rxtest::writeStream("{\"version\": 3, \"start\": " + std::to_string(kStart) +
                               ", \"packets\": " + std::to_string(kPackets) +
                               ", \"duration\": 2040, \"k\": 4, \"m\": 2, \"seed\": 11, \"payload\": \"codec\", "
                               "\"bitrate\": 320" + extra + "}");
}

const std::vector<StreamDatagram>& stream() {
    static const std::vector<StreamDatagram> datagrams = writeTestStream("");
    return datagrams;
}

// The same stream protected with kKey.
const std::vector<StreamDatagram>& protectedStream() {
    static const std::vector<StreamDatagram> datagrams = writeTestStream(std::string(", \"key\": \"") + kKey + "\"");
    return datagrams;
}

struct Block {
    std::vector<const StreamDatagram*> normals;
    std::vector<const StreamDatagram*> rows;
};

std::vector<Block> blocks(const std::vector<StreamDatagram>& datagrams = stream()) {
    std::vector<Block> out;
    for (const StreamDatagram& d : datagrams) {
        if (out.empty() || (!d.recovery && out.back().normals.size() == kK)) out.emplace_back();
        (d.recovery ? out.back().rows : out.back().normals).push_back(&d);
    }
    return out;
}

// The codec payload of a datagram as the transport fills it into its record.
Bytes payloadOf(const Bytes& datagram) {
    VKS::Header header;
    EXPECT_EQ(VKS::parseHeader(datagram.data(), static_cast<std::uint32_t>(datagram.size()), header), VKS::ParseResult::kOk);
    auto record = std::make_unique<PacketRecord>();
    VKS::fillRecord(datagram.data(), static_cast<std::uint32_t>(datagram.size()), header, false, 0, 0, *record);
    return Bytes(record->payload, record->payload + record->payloadSize);
}

bool sameChunks(const std::vector<rxtest::ModulatorCall>& a, const std::vector<rxtest::ModulatorCall>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].timestamp != b[i].timestamp || a[i].count != b[i].count || a[i].planes.size() != b[i].planes.size() ||
            std::memcmp(a[i].planes.data(), b[i].planes.data(), a[i].planes.size() * sizeof(float)) != 0) {
            ADD_FAILURE() << "chunk " << i << " differs (timestamp " << a[i].timestamp << " / " << b[i].timestamp << ")";
            return false;
        }
    }
    return true;
}

TEST(ReceptionLoopback, LostPacketsAreRebuiltAndTheChunksStayTheSame) {
    ASSERT_EQ(static_cast<int>(stream().size()), kPackets + kPackets / kK * kM);

    // Whole, in order.
    std::vector<rxtest::ModulatorCall> whole;
    {
        Station s;
        for (const StreamDatagram& d : stream()) s.send(d.data);
        ASSERT_TRUE(qxtest::waitUntil([&] { return s.player->inputCount() == kPackets; }, 20.0))
            << s.player->inputCount() << " chunks";
        // The stream's reset packets announce a normal stream: every chunk goes
        // to the normal modulator.
        whole = s.player->inputs(false);
        for (const auto& seen : s.decoder->seen()) EXPECT_FALSE(seen.recovered);
    }
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(kPackets));
    // The payloads decode to sound, not to silence or garbage.
    int audible = 0;
    for (const auto& chunk : whole) {
        for (std::uint32_t i = 0; i < chunk.count; ++i) {
            ASSERT_TRUE(std::isfinite(chunk.planes[i]));
            audible += chunk.planes[i] != 0.0f ? 1 : 0;
        }
    }
    EXPECT_GT(audible, kPackets * 100);
    EXPECT_EQ(whole.front().timestamp, kStart);
    EXPECT_EQ(whole.back().timestamp, static_cast<std::uint32_t>(kStart + (kPackets - 1) * kDuration));

    // Dropped, duplicated and reordered, with the recovery rows early or late.
    Station s;
    std::set<std::uint32_t> dropped;
    int b = 0;
    for (const Block& block : blocks()) {
        const auto& n = block.normals;
        const auto& r = block.rows;
        auto drop = [&](int i) { dropped.insert(n[static_cast<std::size_t>(i)]->timestamp); };
        std::vector<const StreamDatagram*> order;
        switch (b == 0 ? -1 : b % 5) {
        case 0:  // one lost, both rows after
            drop(1);
            order = {n[0], n[2], n[3], r[0], r[1]};
            break;
        case 1:  // two lost
            drop(0);
            drop(3);
            order = {n[1], n[2], r[0], r[1]};
            break;
        case 2:  // nothing lost, reordered and one sent twice
            order = {n[3], n[1], n[0], n[2], n[2], r[0], r[1]};
            break;
        case 3:  // rows first, two lost
            drop(1);
            drop(3);
            order = {r[1], r[0], n[0], n[2]};
            break;
        case 4:  // one lost, the other row only, a duplicate
            drop(2);
            order = {n[0], n[0], n[1], n[3], r[1]};
            break;
        default:  // the stream's first block, whole
            order = {n[0], n[1], n[2], n[3], r[0], r[1]};
        }
        for (const StreamDatagram* d : order) s.send(d->data);
        ++b;
    }
    ASSERT_TRUE(qxtest::waitUntil([&] { return s.player->inputCount() == kPackets; }, 20.0))
        << s.player->inputCount() << " chunks";
    EXPECT_TRUE(sameChunks(s.player->inputs(false), whole));

    // Every lost packet came back once, flagged, with the bytes it was sent with.
    std::set<std::uint32_t> rebuilt;
    for (const auto& seen : s.decoder->seen()) {
        if (!seen.recovered) continue;
        rebuilt.insert(static_cast<std::uint32_t>(seen.timestamp));
        for (const StreamDatagram& d : stream()) {
            if (!d.recovery && d.timestamp == seen.timestamp) {
                EXPECT_EQ(seen.payload, payloadOf(d.data)) << seen.timestamp;
            }
        }
    }
    EXPECT_EQ(rebuilt, dropped);
    EXPECT_EQ(dropped.size(), 23u);
    s.receiver->stop();
    const std::vector<qxtest::LogEntry> lines = s.instance.drainLog();
    // The line goes out once a second: the first recovery is told.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const qxtest::LogEntry& e) { return e.text.rfind("Recovered ", 0) == 0; }));
}

TEST(ReceptionLoopback, MalformedRecoveryRowsAreRefused) {
    Station s;
    // Blocks of up to 200 packets must fit twice the Delay.
    s.instance.config.settings.delaySeconds.store(2.0f);
    const std::string payload = "800000";
    // The first two packets place the range; the rows below lie within it, on its packet grid.
    std::string json = "[{\"kind\": \"normal\", \"version\": 2, \"ts\": 1000000, \"payload\": \"" + payload +
                       "\"}, {\"kind\": \"normal\", \"version\": 2, \"ts\": 1002040, \"payload\": \"" + payload + "\"}";
    auto row = [&](int block, int rowIndex, int k, int m, int bytes, int duration = 2040) {
        json += ", {\"kind\": \"recovery\", \"version\": 2, \"start\": " + std::to_string(1'000'000 + block * 10'200) +
                ", \"duration\": " + std::to_string(duration) + ", \"row\": " + std::to_string(rowIndex) +
                ", \"k\": " + std::to_string(k) + ", \"m\": " + std::to_string(m) + ", \"rowBytes\": \"" +
                std::string(static_cast<std::size_t>(2 * bytes), 'a') + "\"}";
    };
    row(1, 0, 0, 2, 16);
    row(2, 255, 1, 255, 16);
    row(3, 60, 200, 100, 16);
    row(4, 0, 4, 2, 16);
    row(4, 1, 5, 2, 16);
    row(5, 0, 4, 2, 16);
    row(5, 1, 4, 2, 24);
    row(6, 0, 4, 2, 12);
    row(7, 0, 4, 2, 0);
    row(8, 0, 4, 2, 16, 0);
    row(9, 0, 4, 2, 16);
    row(9, 0, 4, 2, 16);
    json += ", {\"kind\": \"normal\", \"version\": 2, \"ts\": 1004080, \"padding\": 1, \"payload\": \"" + payload + "\"}]";
    for (const Bytes& d : nettest::writePackets(json)) s.send(d);

    const char* expected[] = {
        "Invalid redundancy packet received - k = 0, m = 2, both must be > 0",
        "Invalid redundancy packet received - row index 255",
        "Invalid recovery packet index calculated, row 60, k 200, m 100",
        "Redundancy packet 1 for 1040800-1050999 disagrees with the rows of its block, setting the block up again",
        "Invalid payload for redundancy packets - had 0 bytes, got 12 bytes",
        "Ignoring recovery packet with ts 1081600, k 4, m 2: not a block of the stream",
        "Received redundancy packet for row 0, but row is already occupied",
        "Invalid packet - padding expected to be zero. Skipping packet...",
    };
    for (const char* line : expected) EXPECT_TRUE(s.instance.waitForLine(line)) << line;

    // The empty row's refusal came within the second, so it was left out; the
    // next one, a second later, says so.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    json = "[";
    row(10, 0, 4, 2, 12);
    json += "]";
    json.erase(1, 2);  // the leading ", "
    for (const Bytes& d : nettest::writePackets(json)) s.send(d);
    EXPECT_TRUE(s.instance.waitForLine(
        "Invalid payload for redundancy packets - had 0 bytes, got 12 bytes (1 repeats left out)"));
    s.receiver->stop();
}

TEST(ReceptionLoopback, LongPacketsArePlayedWholeInPieces) {
    // 8,160 samples a packet: more than the modulators take at once.
    constexpr int kLong = 12;
    const std::vector<StreamDatagram> datagrams = rxtest::writeStream(
        "{\"version\": 3, \"start\": 5000, \"packets\": 12, \"duration\": 8160, \"k\": 4, \"m\": 2, \"seed\": 5, "
        "\"payload\": \"codec\", \"bitrate\": 320}");
    Station s;
    for (const StreamDatagram& d : datagrams) {
        if (!d.recovery) s.send(d.data);
    }
    ASSERT_TRUE(qxtest::waitUntil([&] { return s.player->inputCount() == 2 * kLong; }, 20.0))
        << s.player->inputCount() << " pieces";
    // Time for a surplus piece to show: nothing marks the moment the playout
    // has handed over its last piece, so a settle time stands in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<rxtest::ModulatorCall> pieces = s.player->inputs(false);
    ASSERT_EQ(pieces.size(), static_cast<std::size_t>(2 * kLong));
    Timestamp next = 5000;
    int audible = 0;
    for (const auto& piece : pieces) {
        EXPECT_EQ(piece.timestamp, next);
        EXPECT_LE(piece.count, 4096u);
        EXPECT_EQ(piece.endTimestamp, piece.timestamp + piece.count);
        next += piece.count;
        for (std::uint32_t i = 0; i < piece.count; ++i) audible += piece.planes[i] != 0.0f ? 1 : 0;
    }
    EXPECT_EQ(next, 5000u + kLong * 8160u);
    EXPECT_GT(audible, kLong * 400);  // sound, not silence
    for (const auto& seen : s.decoder->seen()) EXPECT_FALSE(seen.recovered);
}

TEST(ReceptionLoopback, AStraySenderLeavesALineASecondPerText) {
    Station s;
    // Short datagrams refused as headers, and version-9 packets: each a line
    // and a message per datagram without the limit.
    for (int i = 0; i < 400; ++i) {
        s.sendPaced(Bytes(static_cast<std::size_t>(2 + i % 5), 0x02));
        s.sendPaced(nettest::fromHex("0900000000000007f8aaaa"));
    }
    ASSERT_TRUE(qxtest::waitUntil([&] { return s.receiver->transport().datagramsStored() == 800; }));
    s.instance.settle();
    s.receiver->stop();
    int shortLines = 0, newerLines = 0;
    for (const qxtest::LogEntry& e : s.instance.drainLog()) {
        shortLines += e.text.rfind("Invalid packet received - too small for valid header!", 0) == 0 ? 1 : 0;
        newerLines += e.text.rfind("Packet received is from a newer version of Quendrix!", 0) == 0 ? 1 : 0;
    }
    // The run takes well under a second or two: one line each, perhaps two.
    EXPECT_GE(shortLines, 1);
    EXPECT_LE(shortLines, 3);
    EXPECT_GE(newerLines, 1);
    EXPECT_LE(newerLines, 3);
    const auto bodies = s.instance.messages.bodies();
    EXPECT_LE(std::count(bodies.begin(), bodies.end(), "Bitstream error - decoding failed. Check the log for details"), 3);
    EXPECT_LE(s.instance.status->events().size(), 3u);  // the version mismatches
}

// --- reception under junk ----------------------------------------------------

// What comes from outside besides the stream: one row covering 87 s of
// stream, rows shaped like the stream's own with random bytes, or random
// datagrams at 2,000 a second (their recovery headers' starts placed near the
// stream, so that they land in its range), once with any version byte and
// once with the versions of a stream.
enum class Hostile { kCoveringRow, kShapedRows, kRandom, kEveryVersion, kNone };

struct JunkCase {
    const char* name;
    Hostile hostile;
};

constexpr int kJunkK = 8;
constexpr int kJunkM = 2;
constexpr std::uint32_t kJunkStart = 1u << 20;
constexpr double kJunkPerSecond = 2000.0;
// Datagrams of junk and stream the receiver may be behind by: a few hundred
// kilobytes, well inside the socket's buffer.
constexpr std::uint64_t kJunkInFlight = 128;

void putBits(Bytes& d, std::size_t bit, int count, std::uint64_t value) {
    for (int i = count - 1; i >= 0; --i, ++bit) {
        const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        d[bit / 8] = static_cast<std::uint8_t>(((value >> i) & 1) ? d[bit / 8] | mask : d[bit / 8] & ~mask);
    }
}

Bytes randomBytes(std::mt19937& random, std::size_t n) {
    Bytes d(n);
    for (auto& b : d) b = static_cast<std::uint8_t>(random());
    return d;
}

// A recovery row of the format with random bytes: version 3.
Bytes forgedRow(std::mt19937& random, std::uint32_t start, std::uint16_t duration, int row, int k, int m,
                std::size_t rowBytes) {
    Bytes d = nettest::recoveryDatagram(start, row, k, m, rowBytes, duration);
    d[0] = 3;
    const Bytes payload = randomBytes(random, rowBytes);
    std::copy(payload.begin(), payload.end(), d.begin() + 11);
    return d;
}

// Sends `datagrams` in real time (each when its last sample is due), drops
// `dropped`, and lets `hostile` add its datagrams from a socket of its own.
// While playback waits at a gap for a second, the sound card's short read is
// reported, so that playout goes on after a loss nothing can rebuild.
struct JunkRun {
    std::vector<StreamDatagram> datagrams;
    std::set<std::uint32_t> dropped;
    Hostile hostile = Hostile::kNone;
    std::uint32_t seed = 1;

    struct Result {
        std::set<std::uint32_t> rebuilt;
        std::size_t chunks = 0;
        int moves = 0;
        int jumps = 0;
    };

    Result run() {
        Station s;
        // Rows count as the stream's while their block ends within twice the
        // Delay of the playback position. A sanitizer's build on a loaded
        // machine plays out slower than the stream arrives, so playback may
        // fall seconds behind the intake: a Delay of 4 s keeps the stream's
        // rows within reach, and the forged ones are refused all the same.
        s.instance.config.settings.delaySeconds.store(4.0f);
        nettest::UdpSender junkSender("127.0.0.1", s.port);
        std::mt19937 random(seed);
        std::atomic<bool> sending{true};
        std::thread card([&] {
            Timestamp last = s.receiver->playbackTimestamp();
            auto since = std::chrono::steady_clock::now();
            while (sending.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const Timestamp now = s.receiver->playbackTimestamp();
                if (now != last) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(1)) {
                    s.player->reportRead(now, 4096, false);
                    since = std::chrono::steady_clock::now();
                }
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        std::uint64_t junkSent = 0;
        auto junkUntil = [&](std::chrono::steady_clock::time_point due, std::uint32_t near) {
            for (;;) {
                const auto now = std::chrono::steady_clock::now();
                const double elapsed = std::chrono::duration<double>(now - t0).count();
                // A sender slower than the pace (a slow machine, a sanitizer's
                // build) leaves out what it fell behind by more than 50 ms:
                // catching up would keep it from the stream's own datagrams.
                const auto owed = static_cast<std::uint64_t>(elapsed * kJunkPerSecond);
                const auto backlog = static_cast<std::uint64_t>(kJunkPerSecond / 20);
                if (owed > junkSent + backlog) junkSent = owed - backlog;
                while ((hostile == Hostile::kRandom || hostile == Hostile::kEveryVersion) && junkSent < owed) {
                    // So does a receiver slower than the flood (a sanitizer's
                    // build): what it has not taken in yet stays within the
                    // socket's buffer, so that the stream loses only what the
                    // test drops, never what the machine could not keep up with.
                    if (s.untaken() >= kJunkInFlight) {
                        junkSent = owed;
                        break;
                    }
                    Bytes d = randomBytes(random, 1 + random() % 4096);
                    if (hostile == Hostile::kEveryVersion) d[0] = static_cast<std::uint8_t>(random() % 4);
                    if (d.size() >= 11 && (d[1] & 0x80) != 0) {
                        putBits(d, 9, 32, near - 192'000u + random() % 384'000u);
                    }
                    s.sendFrom(junkSender, d);
                    ++junkSent;
                }
                if (now >= due) return;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        };
        bool coveringSent = false;
        for (const StreamDatagram& d : datagrams) {
            const std::uint32_t end = d.timestamp - kJunkStart + (d.recovery ? kJunkK : 1) * kDuration;
            junkUntil(t0 + std::chrono::nanoseconds(std::int64_t{end} * 1'000'000'000 / 192'000), d.timestamp);
            if (hostile == Hostile::kCoveringRow && !coveringSent && d.timestamp >= kJunkStart + 40 * kDuration) {
                // Off the packet grid, 65,535 samples a packet, 255 packets.
                s.send(forgedRow(random, d.timestamp - 20'000, 65'535, 0, 255, 1, 352));
                coveringSent = true;
            }
            if (hostile == Hostile::kShapedRows && d.recovery && d.row == 0 && lostIn(d.timestamp)) {
                s.sendFrom(junkSender, forgedRow(random, d.timestamp, kDuration, 0, kJunkK, kJunkM, d.data.size() - 11));
            }
            if (!d.recovery && dropped.count(d.timestamp) != 0) continue;
            s.send(d.data);
        }
        const std::size_t expected = datagrams.size() / (kJunkK + kJunkM) * kJunkK;
        Result result;
        // Playout catches up at the decoder's pace, which a sanitizer's build
        // on a loaded machine makes several times slower than real time: the
        // wait lasts while it moves on, and ends when it has stood still for 10 s.
        for (std::size_t played = s.player->inputCount(); played != expected;) {
            if (!qxtest::waitUntil([&] { return s.player->inputCount() != played; }, 10.0)) break;
            played = s.player->inputCount();
        }
        sending.store(false);
        card.join();
        result.chunks = s.player->inputCount();
        for (const auto& seen : s.decoder->seen()) {
            if (seen.recovered) result.rebuilt.insert(static_cast<std::uint32_t>(seen.timestamp));
        }
        s.receiver->stop();
        for (const qxtest::LogEntry& e : s.instance.drainLog()) {
            result.moves += e.text.rfind("Moving timestamp range to ", 0) == 0 ? 1 : 0;
            result.jumps += e.text.rfind("Buffer empty: had to jump", 0) == 0 ? 1 : 0;
        }
        return result;
    }

    bool lostIn(std::uint32_t blockStart) const {
        const auto at = dropped.lower_bound(blockStart);
        return at != dropped.end() && *at < blockStart + kJunkK * kDuration;
    }
};

// Seeded random loss of normal packets; with `repairable`, no block loses
// more than its rows can rebuild.
std::set<std::uint32_t> randomLoss(const std::vector<StreamDatagram>& datagrams, double rate, std::uint32_t seed,
                                   bool repairable) {
    std::mt19937 random(seed);
    std::set<std::uint32_t> lost;
    int inBlock = 0, index = 0;
    for (const StreamDatagram& d : datagrams) {
        if (d.recovery) continue;
        if (index++ % kJunkK == 0) inBlock = 0;
        if (std::uniform_real_distribution<double>(0.0, 1.0)(random) < rate && (!repairable || inBlock < kJunkM)) {
            lost.insert(d.timestamp);
            ++inBlock;
        }
    }
    return lost;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowerThanRealTime = true;
#else
constexpr bool kSlowerThanRealTime = false;
#endif

class ReceptionUnderJunk : public ::testing::TestWithParam<JunkCase> {};

TEST_P(ReceptionUnderJunk, EveryPacketItsRowsCanRebuildIsRebuilt) {
    // About 2.6 s of stream: 30 blocks of 8 packets and 2 rows, a reset packet every 96.
    static const std::vector<StreamDatagram> datagrams = rxtest::writeStream(
        "{\"version\": 3, \"start\": " + std::to_string(kJunkStart) +
        ", \"packets\": 240, \"duration\": 2040, \"k\": 8, \"m\": 2, \"seed\": 7, \"payload\": \"codec\", "
        "\"bitrate\": 320, \"resetEvery\": 96}");
    JunkRun run{datagrams, {}, GetParam().hostile, 45};
    if (run.hostile == Hostile::kCoveringRow || run.hostile == Hostile::kShapedRows) {
        // One packet in every third block after the fourth.
        for (int b = 4; b < 30; b += 3) run.dropped.insert(kJunkStart + (b * kJunkK + b % kJunkK) * kDuration);
    } else {
        run.dropped = randomLoss(datagrams, 0.02, 3, true);
    }
    ASSERT_FALSE(run.dropped.empty());
    const JunkRun::Result result = run.run();
    // Under ThreadSanitizer, beside other tests, decoding and playout fall
    // seconds behind a real-time stream: there the run shows the junk's paths
    // without races, but not what the stream loses.
    if (kSlowerThanRealTime) return;
    EXPECT_EQ(result.rebuilt, run.dropped);
    EXPECT_EQ(result.chunks, 240u);
    EXPECT_EQ(result.moves, 1);
    EXPECT_EQ(result.jumps, 0);
}

INSTANTIATE_TEST_SUITE_P(Hostile, ReceptionUnderJunk,
                         ::testing::Values(JunkCase{"ACoveringRow", Hostile::kCoveringRow},
                                           JunkCase{"RowsShapedLikeTheStreams", Hostile::kShapedRows},
                                           JunkCase{"RandomDatagrams", Hostile::kRandom},
                                           JunkCase{"RandomDatagramsOfEveryVersion", Hostile::kEveryVersion}),
                         [](const auto& info) { return std::string(info.param.name); });

// The long run, by hand: QX_JUNK_SECONDS=60 compares a stream with 2 % random
// loss with and without 2,000 random datagrams a second, and prints the figures.
TEST(ReceptionUnderJunkLong, LossesCostTheSameWithAndWithoutJunk) {
    const char* seconds = std::getenv("QX_JUNK_SECONDS");
    if (seconds == nullptr) GTEST_SKIP() << "set QX_JUNK_SECONDS to run it";
    const int packets = static_cast<int>(std::atof(seconds) * 192'000 / kDuration) / kJunkK * kJunkK;
    const std::vector<StreamDatagram> datagrams = rxtest::writeStream(
        "{\"version\": 3, \"start\": " + std::to_string(kJunkStart) + ", \"packets\": " + std::to_string(packets) +
        ", \"duration\": 2040, \"k\": 8, \"m\": 2, \"seed\": 7, \"payload\": \"codec\", \"bitrate\": 320, "
        "\"resetEvery\": 960}");
    const std::set<std::uint32_t> lost = randomLoss(datagrams, 0.02, 3, false);
    for (const Hostile hostile : {Hostile::kNone, Hostile::kRandom, Hostile::kEveryVersion}) {
        JunkRun run{datagrams, lost, hostile, 45};
        const JunkRun::Result r = run.run();
        std::printf("junk %d: %d packets, %zu lost, %zu rebuilt, %zu silent, %zu chunks played, %d moves, %d jumps\n",
                    static_cast<int>(hostile), packets, lost.size(), r.rebuilt.size(), lost.size() - r.rebuilt.size(),
                    r.chunks, r.moves, r.jumps);
        EXPECT_EQ(r.moves, 1);
    }
}

// What a protected decoder meets besides its stream: the same stream sent
// without protection, and random datagrams of any length. By chance about one
// in 256 passes the one-byte check.
class Junk {
public:
    explicit Junk(std::uint32_t seed) : random_(seed) {}
    Bytes next() {
        if (random_() % 4 == 0) return stream()[plain_++ % stream().size()].data;
        Bytes d(1 + random_() % 4096);
        for (auto& b : d) b = static_cast<std::uint8_t>(random_());
        return d;
    }

private:
    std::mt19937 random_;
    std::size_t plain_ = 0;
};

TEST(ProtectedReception, JunkNeitherStartsNorMovesAnything) {
    Station s(kKey);
    Junk junk(5);
    // Spread over 20 s, so the intake's one-, six- and nine-second rules all
    // come into play while the junk arrives.
    for (int burst = 0; burst < 100; ++burst) {
        for (int i = 0; i < 100; ++i) s.sendPaced(junk.next());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(qxtest::waitUntil([&] { return s.receiver->transport().datagramsStored() == 10'000; }));
    s.instance.settle();
    s.receiver->stop();

    EXPECT_EQ(s.player->inputCount(), 0);
    EXPECT_TRUE(s.decoder->seen().empty());
    for (const qxtest::LogEntry& e : s.instance.drainLog()) {
        for (const char* never : {"Receiving packets", "Moving timestamp range", "Moving to timestamp",
                                  "Switching to", "Accepted ", "Rejected ", "Invalid recovery", "Redundancy packet"}) {
            EXPECT_EQ(e.text.rfind(never, 0), std::string::npos) << e;
        }
    }
}

TEST(ProtectedReception, AnUnprotectedStreamIsNamedForWhatItIs) {
    // The same stream sent without protection, several times over: most
    // datagrams fail the check byte, a few open into garbage by chance.
    Station s(kKey);
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        for (const StreamDatagram& d : stream()) s.sendPaced(d.data);
    }
    const std::uint64_t sent = kRounds * stream().size();
    ASSERT_TRUE(qxtest::waitUntil([&] { return s.receiver->transport().datagramsStored() == sent; }));
    s.instance.settle();
    s.receiver->stop();

    const std::string text = "Packets received are not protected with this decoder's stream key - they are dropped";
    int named = 0;
    for (const qxtest::LogEntry& e : s.instance.drainLog()) {
        EXPECT_EQ(e.text.find("Invalid packet received - too small"), std::string::npos) << e;
        if (e.text.rfind(text + " (last one ", 0) == 0) {
            ++named;
            EXPECT_EQ(e.level, QuendrixLogger::kError) << e;
            EXPECT_NE(e.text.find(" on port " + std::to_string(s.port)), std::string::npos) << e;
        }
    }
    // One line a second at most: the run takes a second or two.
    EXPECT_GE(named, 1);
    EXPECT_LE(named, 3);
    const auto bodies = s.instance.messages.bodies();
    const auto messages = std::count(bodies.begin(), bodies.end(), text);
    EXPECT_GE(messages, 1);
    EXPECT_LE(messages, 3);
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "Bitstream error - decoding failed. Check the log for details"), 0);
    EXPECT_EQ(s.player->inputCount(), 0);
}

TEST(ProtectedReception, AStreamAmongJunkLosesOnlyWhatItsRowsCannotRebuild) {
    Station s(kKey);
    Junk junk(9);
    const auto started = std::chrono::steady_clock::now();
    std::set<std::uint32_t> dropped;
    int b = 0;
    for (const Block& block : blocks(protectedStream())) {
        for (std::size_t i = 0; i < block.normals.size(); ++i) {
            // One packet of every block after the first is lost.
            if (b > 0 && static_cast<int>(i) == b % kK) {
                dropped.insert(block.normals[i]->timestamp);
                continue;
            }
            s.sendPaced(block.normals[i]->data);
            for (int j = 0; j < 20; ++j) s.sendPaced(junk.next());
        }
        for (const StreamDatagram* row : block.rows) {
            s.sendPaced(row->data);
            for (int j = 0; j < 20; ++j) s.sendPaced(junk.next());
        }
        ++b;
    }
    ASSERT_TRUE(qxtest::waitUntil([&] { return s.player->inputCount() == kPackets; }, 20.0))
        << s.player->inputCount() << " chunks";
    std::set<std::uint32_t> rebuilt;
    for (const auto& seen : s.decoder->seen()) {
        if (seen.recovered) rebuilt.insert(static_cast<std::uint32_t>(seen.timestamp));
    }
    EXPECT_EQ(rebuilt, dropped);
    s.receiver->stop();

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The junk leaves a few kinds of line of its own besides the stream's
    // start and stop, each at most once a second (a limited line that comes
    // again names the repeats it left out): a slower run (a sanitizer, a busy
    // machine) may log more of them. The logger's own count of the lines its
    // full queue dropped follows each flood of them, not the clock.
    const std::regex number("[0-9]+"), repeats(" \\(# repeats left out\\)$");
    std::map<std::string, int> perText;
    for (const qxtest::LogEntry& e : s.instance.drainLog()) {
        if (e.level < QuendrixLogger::kInfo || e.text.rfind("Recovered ", 0) == 0) continue;
        ++perText[std::regex_replace(std::regex_replace(e.text, number, "#"), repeats, "")];
    }
    std::string kinds;
    int junkKinds = 0;
    for (const auto& [text, count] : perText) {
        kinds += "\n" + std::to_string(count) + " x " + text;
        bool ofTheStream = false;
        for (const char* own : {"Now listening on port", "Receiving packets.", "Switching to stream(s) on port",
                                "Moving to timestamp", "Timestamp moved", "Stopped listening on port",
                                "Stopped receiving messages"}) {
            ofTheStream = ofTheStream || text.rfind(own, 0) == 0;
        }
        if (!ofTheStream) ++junkKinds;
        if (text != "# log lines dropped") EXPECT_LE(count, 1 + static_cast<int>(seconds)) << text;
    }
    EXPECT_LE(junkKinds, 7) << kinds;
}

TEST(ProtectedReception, OnlyAPacketThatPassesItsChecksAdoptsThePendingKey) {
    constexpr const char* kNext = "00112233445566778899aabbccddeeff";
    Station s(kKey);
    s.instance.config.settings.setText(RuntimeSettings::kPendingStreamKey, kNext);
    // Under the new key, but no packet: no samples, and more than the decoder takes.
    const std::string stray = std::string(R"({"version": 3, "ts": 5000, "duration": 0, "payload": "00112233445566778899", "key": ")") +
                              kNext + "\"}";
    const std::string tooLong =
        std::string(R"({"version": 3, "ts": 5000, "duration": 10245, "payload": "00112233445566778899", "key": ")") +
        kNext + "\"}";
    for (const Bytes& d : nettest::writePackets("[" + stray + "," + tooLong + "]")) s.send(d);
    ASSERT_TRUE(qxtest::waitUntil([&] { return s.receiver->transport().datagramsStored() == 2; }));
    s.instance.settle();
    EXPECT_EQ(s.instance.config.settings.activeStreamKey(), kKey);
    EXPECT_EQ(s.instance.config.settings.pendingStreamKey(), kNext);

    // The stream under the new key: its first packet adopts it.
    const std::string genuine = std::string(R"({"version": 3, "ts": 7000, "duration": 2040, "payload": "00112233445566778899", "key": ")") +
                                kNext + "\"}";
    s.send(nettest::writePackets("[" + genuine + "]")[0]);
    EXPECT_TRUE(qxtest::waitUntil([&] { return s.instance.config.settings.activeStreamKey() == kNext; }));
    EXPECT_EQ(s.instance.config.settings.pendingStreamKey(), "");
}

}  // namespace
