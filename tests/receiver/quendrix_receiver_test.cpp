// The receiver between the transport and the player: intake with its decode
// contexts and packet queue, the player position and range moves, and the
// playout thread against a recording player. The block decoder is a stand-in
// that writes recognisable planes, so every sample the player receives can be
// checked.

#include "receiver/quendrix_receiver.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receiver/reception_test_support.h"
#include "net/support/stream_values.h"

namespace {

using qxtest::hasLine;
using nettest::kPort;
using nettest::kSecond;
using nettest::kWindow;
using qxtest::LogEntry;
using rxtest::RecordingPlayer;

constexpr std::uint8_t kUndecodable = 0xEE;  // first payload byte that makes the stand-in fail

float planeValue(int plane, Timestamp t) { return static_cast<float>(plane * 1'000'000 + static_cast<int>(t % 1'000'000)); }

class FakeDecoder final : public QuendrixReceiver::Decoder {
public:
    explicit FakeDecoder(DecodedSampleRing* ring) : ring_(ring), planes_(std::size_t{kDecodedPlaneCount} * kStride) {}

    void reset(const PacketRecord& record, DecodeContext* context) override {
        context->pilotGain = static_cast<float>(record.resetBlock.pilotLevel()) / 255.0f * 0.18f;
        context->rdsGain = static_cast<float>(record.resetBlock.rdsLevel()) / 255.0f * 0.09f;
        context->rdsQuadrature = record.resetBlock.rdsQuadrature() ? 1 : 0;
        context->streamVersion = record.version;
        decodePacket(record, context);
    }
    void decodePacket(const PacketRecord& record, DecodeContext* context) override {
        calls.push_back(record.timestamp);
        if (context->error) return;
        if (record.payload[0] == kUndecodable) {
            context->error = true;
            return;
        }
        const auto count = static_cast<std::uint32_t>(record.duration);
        for (int p = 0; p < kDecodedPlaneCount; ++p) {
            for (std::uint32_t i = 0; i < count; ++i) planes_[p * kStride + i] = planeValue(p, record.timestamp + i);
        }
        ring_->writePlanes(record.timestamp, ConstPlaneSet(planes_.data(), kStride), count);
        DecodedChunk chunk;
        chunk.timestamp = record.timestamp;
        chunk.sampleCount = count;
        chunk.rdsGain = context->rdsGain;
        chunk.pilotPhase = 0.5f;
        chunk.endTimestamp = timestamp::low32(record.timestamp + count);
        chunk.pilotFlag = record.auxFlag;
        chunk.arrivalTime = record.arrivalTime;
        chunk.rebuilt = record.recovered;
        chunk.gain = record.scaleFactor;
        ring_->pushChunk(chunk);
        context->expectedTimestamp = timestamp::low32(context->expectedTimestamp + count);
    }

    std::vector<Timestamp> calls;

private:
    static constexpr std::size_t kStride = 40'000;
    DecodedSampleRing* ring_;
    std::vector<float> planes_;
};

// Appends a set number of RDS samples per chunk, and notes each call.
class FakeRds final : public PlayoutRdsGenerator {
public:
    struct Call {
        Timestamp timestamp;
        std::uint32_t count;
        std::uint32_t bits;
    };
    void generate(const RdsSideData* rds, float, Timestamp timestamp, std::uint32_t count) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({timestamp, count, rds->count});
        }
        if (first_) out_.outputTimestamp = timestamp;
        first_ = false;
        const std::uint32_t n = samplesPerChunk.load();
        for (std::uint32_t i = 0; i < n; ++i) {
            out_.samples[(out_.readIndex + out_.count + i) % RdsOutputRing::kSize] = static_cast<float>(i);
        }
        out_.count += n;
    }
    RdsOutputRing& output() override { return out_; }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::atomic<std::uint32_t> samplesPerChunk{0};

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
    RdsOutputRing out_;
    bool first_ = true;
};

class ReceiverStatus final : public QuendrixStatus {
public:
    using QuendrixStatus::QuendrixStatus;
    void packetAccepted(Timestamp t, std::int32_t duration, bool rebuilt, bool reset) override {
        std::lock_guard lock(mutex);
        accepted.push_back({t, duration, rebuilt, reset});
    }
    void addPacketRange(Timestamp from, Timestamp to) override {
        std::lock_guard lock(mutex);
        ranges.emplace_back(from, to);
    }
    std::vector<std::pair<Timestamp, Timestamp>> rangesSeen() {
        std::lock_guard lock(mutex);
        return ranges;
    }

    struct Accepted {
        Timestamp t;
        std::int32_t duration;
        bool rebuilt;
        bool reset;
    };
    std::mutex mutex;
    std::vector<Accepted> accepted;
    std::vector<std::pair<Timestamp, Timestamp>> ranges;
};

class Rig : public ::testing::Test {
protected:
    Rig() : clock(1000 * kSecond) {
        status = std::make_shared<ReceiverStatus>(instance.config.statusTargets());
        instance.config.setStatus(status);
        player = std::make_shared<RecordingPlayer>(&instance.config);
        QuendrixReceiver::Options options;
        options.runArrivalTimer = false;
        options.decoder = [this](QuendrixInstanceConfig*, DecodedSampleRing* ring) {
            auto d = std::make_unique<FakeDecoder>(ring);
            decoder = d.get();
            return d;
        };
        auto r = std::make_unique<FakeRds>();
        rds = r.get();
        options.rdsGenerator = std::move(r);
        receiver = std::make_unique<QuendrixReceiver>(player, &instance.config, std::move(options), clock);
    }
    ~Rig() override { receiver.reset(); }

    // One packet handed over by the transport.
    void packet(Timestamp t, bool reset = false, std::int32_t duration = 2040, std::uint8_t firstByte = 0,
                std::int32_t version = 3, float scaleFactor = 1.0f, bool aux = false) {
        auto record = std::make_unique<PacketRecord>();
        record->timestamp = t;
        record->duration = duration;
        record->reset = reset;
        record->version = version;
        record->payload[0] = firstByte;
        record->payloadSize = 100;
        record->port = kPort;
        record->scaleFactor = scaleFactor;
        record->auxFlag = aux;
        record->arrivalTime = clock.nanoseconds();
        if (reset) {
            record->resetBlock.bytes[0] = 255;
            record->resetBlock.bytes[4] = ResetBlock::kFlagRdsQuadrature;
        }
        receiver->onPacket(*record);
    }
    std::vector<LogEntry> log() { return instance.drainLog(); }

    nettest::RecordedInstance instance;
    std::shared_ptr<ReceiverStatus> status;
    platform::ManualSteadyClock clock;
    std::shared_ptr<RecordingPlayer> player;
    FakeDecoder* decoder = nullptr;
    FakeRds* rds = nullptr;
    std::unique_ptr<QuendrixReceiver> receiver;
};

// --- intake ------------------------------------------------------------------

using Intake = Rig;

TEST_F(Intake, PacketsBeforeTheirResetAreDecodedAlongTheChain) {
    for (Timestamp t : {2040, 4080, 6120, 10200}) packet(t);
    EXPECT_EQ(receiver->queuedPacketCount(), 4u);
    EXPECT_TRUE(decoder->calls.empty());
    packet(0, true);
    EXPECT_EQ(decoder->calls, (std::vector<Timestamp>{0, 2040, 4080, 6120}));
    EXPECT_EQ(receiver->queuedPacketCount(), 1u);
    EXPECT_TRUE(receiver->isQueued(10200));
    EXPECT_EQ(receiver->contextExpecting(8160), 0);
    EXPECT_EQ(receiver->contextsInUse(), 1u);
    const std::vector<LogEntry> lines = log();
    EXPECT_TRUE(hasLine(lines, 1, "Checking if 4 queued packets are accepted now"));
    EXPECT_TRUE(hasLine(lines, 1, "Now 1 packets left"));
    EXPECT_TRUE(hasLine(lines, 0, "Packet 2040 from port 8854 not immediately accepted, putting in queue..."));
    EXPECT_TRUE(hasLine(lines, 1, "QuendrixReceiver: Received a packet of 100 bytes, ts 0, duration 2040, reset true, port 8854"));
    // Every packet is counted with the status object, queued or not.
    ASSERT_EQ(status->accepted.size(), 5u);
    EXPECT_TRUE(status->accepted[4].reset);
    EXPECT_EQ(status->accepted[4].duration, 2040);
}

TEST_F(Intake, AContextInErrorQueuesUntilAFreshResetTakesOver) {
    packet(2040);
    packet(4080, false, 2040, kUndecodable);
    packet(6120);
    packet(0, true);
    // 2040 decoded, 4080 failed and was taken all the same: the search ends.
    EXPECT_EQ(decoder->calls, (std::vector<Timestamp>{0, 2040, 4080}));
    const int context = receiver->contextExpecting(4080);
    ASSERT_EQ(context, 0);
    EXPECT_TRUE(receiver->decodeContext(context).error);
    EXPECT_TRUE(receiver->isQueued(6120));

    // A packet the context expects is queued, not decoded, while it is in error.
    packet(4080);
    EXPECT_TRUE(receiver->isQueued(4080));
    EXPECT_EQ(decoder->calls.size(), 3u);

    // A reset packet at that timestamp replaces the context (the same record
    // comes back from the top of the free stack) and picks the chain up.
    packet(4080, true);
    EXPECT_EQ(decoder->calls, (std::vector<Timestamp>{0, 2040, 4080, 4080, 6120}));
    EXPECT_EQ(receiver->contextExpecting(8160), 0);
    EXPECT_FALSE(receiver->decodeContext(0).error);
    EXPECT_EQ(receiver->contextsInUse(), 1u);
}

TEST_F(Intake, ContextKeys) {
    // A failed reset leaves the context where it started: released at once.
    packet(100'000, true, 2040, kUndecodable);
    EXPECT_EQ(receiver->contextsInUse(), 0u);
    EXPECT_EQ(receiver->nextFreeContext(), 0);
    // A released context comes back in its released state, whatever its stream set.
    const DecodeContext& released = receiver->decodeContext(0);
    EXPECT_EQ(released.streamVersion, -1);
    EXPECT_FALSE(released.error);
    EXPECT_TRUE(released.released);
    EXPECT_EQ(released.pilotGain, 0.0f);
    EXPECT_EQ(released.rdsGain, 0.0f);
    EXPECT_EQ(released.rdsQuadrature, 0);
    EXPECT_EQ(released.bitrate, 0u);
    EXPECT_EQ(released.bitReservoir, 0);

    // Two streams that come to expect the same timestamp: the second is dropped.
    packet(0, true);
    packet(1000, true, 1040);
    EXPECT_EQ(receiver->contextsInUse(), 1u);
    EXPECT_EQ(receiver->contextExpecting(2040), 0);
    EXPECT_EQ(receiver->nextFreeContext(), 1);

    // A reset at the timestamp a context expects replaces it with the same record.
    packet(2040, true);
    EXPECT_EQ(receiver->contextsInUse(), 1u);
    EXPECT_EQ(receiver->contextExpecting(4080), 0);

    // The stream parameters of a reset reach both modulators and the output ring.
    EXPECT_FLOAT_EQ(player->normalModulator.pilotLevel, 0.18f);
    EXPECT_FLOAT_EQ(player->plusModulator.pilotLevel, 0.18f);
    EXPECT_TRUE(player->normalModulator.quadrature);
    EXPECT_TRUE(player->plusModulator.quadrature);
    EXPECT_FLOAT_EQ(player->ring.pilotLevel(), 0.18f);
}

TEST_F(Intake, ASecondPacketWithTheSameTimestampReplacesTheQueuedOne) {
    packet(6000, false, 2040, 0x11);
    packet(6000, false, 2040, 0x22);
    EXPECT_EQ(receiver->queuedPacketCount(), 1u);
    ASSERT_NE(receiver->queuedPacket(6000), nullptr);
    EXPECT_EQ(receiver->queuedPacket(6000)->payload[0], 0x22);
}

// Window bounds, for queued packets and for contexts: nine seconds ahead of
// the playback position or of the player's position, both ends included.
TEST_F(Intake, WindowBounds) {
    constexpr Timestamp kX = 10'000'000;
    constexpr Timestamp kFar = 3'000'000'000;      // a player position far from everything
    constexpr Timestamp kNearWrap = 4'294'966'296;  // 2^32 - 1000
    const struct {
        const char* name;
        Timestamp playback;
        Timestamp player;
        Timestamp t;  // the queued packet's timestamp, or the context's expected one
        bool stays;
    } cases[] = {
        {"at the playback position", kX, kFar, kX, true},
        {"at the window's end", kX, kFar, kX + kWindow, true},
        {"one past the window's end", kX, kFar, kX + kWindow + 1, false},
        {"one behind", kX, kFar, kX - 1, false},
        {"ahead of the player", kX, kX + 5'000'000, kX + 5'000'000 + kWindow, true},
        {"past the player's window", kX, kX + 5'000'000, kX + 5'000'001 + kWindow, false},
        {"window's end across the wrap", kNearWrap, kFar, kWindow - 1000, true},
        {"past the end across the wrap", kNearWrap, kFar, kWindow - 999, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receiver->onPlayerRead(c.player, 0, true);
        receiver->moveTo(c.playback);
        packet(c.t);
        ASSERT_TRUE(receiver->isQueued(c.t));
        packet(c.playback + 1);  // any packet runs the check
        EXPECT_EQ(receiver->isQueued(c.t), c.stays);

        receiver->moveTo(c.playback);
        packet(timestamp::low32(c.t - 2040), true);  // a stream that expects c.t next
        ASSERT_GE(receiver->contextExpecting(c.t), 0);
        packet(c.playback + 1);
        EXPECT_EQ(receiver->contextExpecting(c.t) >= 0, c.stays);
    }
}

TEST_F(Intake, FullPools) {
    // 1024 streams at once: the next reset packet finds no context.
    for (Timestamp i = 0; i < 1024; ++i) packet(i * 100, true, 10);
    EXPECT_EQ(receiver->contextsInUse(), 1024u);
    instance.settle();
    packet(200'000, true, 10);
    // 1024 waiting packets: the next is dropped.
    receiver->moveTo(0);
    for (Timestamp i = 0; i < 1024; ++i) packet(i * 100 + 50);
    EXPECT_EQ(receiver->queuedPacketCount(), 1024u);
    instance.settle();
    packet(300'000);
    EXPECT_FALSE(receiver->isQueued(300'000));

    const std::vector<LogEntry> lines = log();
    EXPECT_TRUE(hasLine(lines, 5, "Failed to obtain a free context for packets on port 8854"));
    EXPECT_TRUE(hasLine(lines, 5, "Packet buffer full... ignoring packet 300000"));
    const std::vector<std::string> messages = instance.messages.bodies();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Packet buffer full... ignoring packet 300000"), 1);
}

TEST_F(Intake, LegacyWarningOncePerReceiver) {
    packet(0, true, 2040, 0, 0);
    packet(2040, false, 2040, 0, 0);
    receiver->stop();
    packet(4080, true, 2040, 0, 0);
    const std::string text =
        "You're using a legacy Quendrix stream format on port 8854. Update all encoders and decoders and then switch "
        "to Version 2 or higher for improved codec behavior.";
    EXPECT_EQ(qxtest::countLines(log(), text), 1);
    const std::vector<rttest::FakeMessageList::Line> lines = instance.messages.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, kStatusNotice);
    EXPECT_EQ(lines[0].text.substr(20), text);
}

TEST_F(Intake, StopEmptiesEverything) {
    packet(0, true);
    packet(50'000, true);
    packet(100'000);
    const float sample = 0.5f;
    player->ring.write(7, &sample, &sample, 1);
    receiver->stop();
    EXPECT_EQ(receiver->contextsInUse(), 0u);
    EXPECT_EQ(receiver->queuedPacketCount(), 0u);
    EXPECT_EQ(receiver->nextFreeContext(), 0);
    EXPECT_EQ(receiver->freeContextCount(), 1024u);
    EXPECT_EQ(receiver->decodedRing().pendingCount(), 0u);
    EXPECT_TRUE(player->ring.slot(7).empty());
    // A second stop finds nothing more to do.
    receiver->stop();
    EXPECT_EQ(receiver->nextFreeContext(), 0);
}

// --- positions and range moves ------------------------------------------------

using Positions = Rig;

TEST_F(Positions, PlayerReadsAndBufferedAudio) {
    // A read past the 32-bit wrap; a complete read leaves the short-read flag alone.
    receiver->onPlayerRead(4'294'967'196, 300, true);
    EXPECT_EQ(receiver->playerPosition(), 200u);
    EXPECT_TRUE(receiver->shortReadPending());

    EXPECT_FALSE(receiver->hasBufferedAudio());
    const float sample = 0.0f;
    player->ring.write(1000, &sample, &sample, 1);
    EXPECT_TRUE(receiver->hasBufferedAudio());
    // With no delay, once the writer has taken it up, the ring has a single slot and holds nothing.
    instance.config.settings.delaySeconds.store(0.0f);
    player->ring.write(1001, &sample, &sample, 1);
    EXPECT_FALSE(receiver->hasBufferedAudio());
}

TEST_F(Positions, MoveDropsEverythingAndAimsTheRing) {
    instance.config.settings.delaySeconds.store(9.0f);
    packet(0, true);
    packet(9000);
    receiver->onPlayerRead(123, 0, true);
    receiver->moveTo(100);
    clock.advanceSeconds(1.0);  // the move's line goes out once a second
    receiver->moveTo(3'456'000);  // the second move is the one that holds
    EXPECT_EQ(receiver->playbackTimestamp(), 3'456'000u);
    EXPECT_EQ(receiver->playerPosition(), 123u);
    EXPECT_EQ(receiver->contextsInUse(), 0u);
    EXPECT_EQ(receiver->queuedPacketCount(), 0u);
    EXPECT_EQ(receiver->decodedRing().pendingCount(), 0u);
    EXPECT_TRUE(receiver->shortReadPending());
    // The output ring moves its writer to T mod len (len 3,456,000 here: slot 0).
    const float sample = 0.25f;
    player->ring.write(42, &sample, &sample, 1);
    EXPECT_EQ(player->ring.slot(0).timestamp(), 42);
    const std::vector<LogEntry> lines = log();
    EXPECT_TRUE(hasLine(lines, 3, "Moving to timestamp 3456000, resetting packet shift counter"));
    EXPECT_TRUE(hasLine(lines, 1, "Moving read in MPX buffer to 3456000"));
    EXPECT_TRUE(hasLine(lines, 1, "Clearing all packet buffers and setting all blocks to 'available'"));
}

// --- playout -----------------------------------------------------------------

class Playout : public Rig {
protected:
    Playout() {
        instance.config.plusMode.store(true);  // the player's own starting kind
        receiver->start();
    }
    ~Playout() override {
        if (receiver) receiver->stop();
    }

    bool waitForInputs(std::size_t n) {
        return qxtest::waitUntil([&] { return player->inputCount() >= n; });
    }
    static double processCpuSeconds() {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
};

TEST_F(Playout, HoldsAGapUntilTheSoundCardRunsShortThenJumps) {
    // The first chunk after construction is taken at once.
    packet(5000, true);
    ASSERT_TRUE(waitForInputs(1));
    packet(7040);
    ASSERT_TRUE(waitForInputs(2));
    EXPECT_FALSE(receiver->shortReadPending());
    EXPECT_EQ(receiver->playbackTimestamp(), 9080u);

    // A later stream starts with a gap before it: held back, without spinning.
    packet(20'000, true);
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuDuringHold = processCpuSeconds() - cpuBefore;
    EXPECT_EQ(player->inputCount(), 2u);
    EXPECT_LT(cpuDuringHold, 0.2);

    // A complete read changes nothing; a short one gives the stretch up.
    player->reportRead(0, 4096, true);
    // A complete read wakes nothing, so there is no moment to wait for; the
    // holding thread looks again every few milliseconds, and a settle time of
    // several such looks stands in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(player->inputCount(), 2u);
    clock.advanceSeconds(1.0);  // the jump's line goes out once a second
    player->reportRead(0, 4096, false);
    ASSERT_TRUE(waitForInputs(3));
    EXPECT_EQ(receiver->playbackTimestamp(), 22'040u);

    EXPECT_EQ(status->rangesSeen(), (std::vector<std::pair<Timestamp, Timestamp>>{{0, 5000}, {9080, 20'000}}));
    receiver->stop();
    const std::vector<LogEntry> lines = log();
    EXPECT_TRUE(hasLine(lines, 3, "Buffer empty: had to jump from 0 to 5000"));
    EXPECT_TRUE(hasLine(lines, 3, "Buffer empty: had to jump from 9080 to 20000"));
}

TEST_F(Playout, WithNoCardReadingAGapIsPassedOverAndTheRingHoldsNothingToPlay) {
    packet(5000, true);
    ASSERT_TRUE(waitForInputs(1));
    packet(7040);
    ASSERT_TRUE(waitForInputs(2));
    const float sample = 0.0f;
    player->ring.write(9000, &sample, &sample, 1);
    // A card gets a second from the start: until then a gap waits for it.
    EXPECT_TRUE(receiver->hasBufferedAudio());
    packet(20'000, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(player->inputCount(), 2u);

    // Nothing has read for longer: no card plays the ring, the gap is passed over as a card's short read would.
    clock.advanceSeconds(1.5);
    ASSERT_TRUE(waitForInputs(3));
    EXPECT_EQ(receiver->playbackTimestamp(), 22'040u);
    EXPECT_FALSE(receiver->hasBufferedAudio());
    EXPECT_TRUE(hasLine(log(), 3, "Buffer empty: had to jump from 9080 to 20000"));

    // A card that reads again has the next gap wait for it.
    packet(22'040);
    ASSERT_TRUE(waitForInputs(4));
    player->reportRead(0, 4096, true);
    EXPECT_TRUE(receiver->hasBufferedAudio());
    packet(40'000, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(player->inputCount(), 4u);
}

TEST_F(Playout, AJumpAfterAMoveIsNotReported) {
    // The first chunk after the move does not start at the target.
    receiver->moveTo(50'000);
    packet(52'000, true);
    ASSERT_TRUE(waitForInputs(1));
    packet(54'040);
    ASSERT_TRUE(waitForInputs(2));
    // That jump used up the move: the next one is reported.
    packet(70'000, true);
    player->reportRead(0, 1, false);
    ASSERT_TRUE(waitForInputs(3));

    // After a move whose first chunk follows on exactly, the next jump,
    // whenever it comes, is still the move's.
    receiver->moveTo(80'000);
    packet(80'000, true);
    ASSERT_TRUE(waitForInputs(4));
    packet(90'000, true);
    player->reportRead(0, 1, false);
    ASSERT_TRUE(waitForInputs(5));
    packet(100'000, true);
    player->reportRead(0, 1, false);
    ASSERT_TRUE(waitForInputs(6));

    EXPECT_EQ(status->rangesSeen(),
              (std::vector<std::pair<Timestamp, Timestamp>>{{56'080, 70'000}, {92'040, 100'000}}));
}

TEST_F(Playout, ChunkAcrossTheDecodedRingEndArrivesWhole) {
    const Timestamp t = DecodedSampleRing::kCapacity - 1000;
    packet(t, true);
    ASSERT_TRUE(waitForInputs(1));
    const rxtest::ModulatorCall call = player->inputs(true)[0];
    ASSERT_EQ(call.count, 2040u);
    for (int p = 0; p < kDecodedPlaneCount; ++p) {
        for (std::uint32_t i = 0; i < call.count; ++i) {
            ASSERT_EQ(call.planes[p * call.count + i], planeValue(p, t + i)) << "plane " << p << " sample " << i;
        }
    }
    EXPECT_EQ(call.endTimestamp, t + 2040);
    EXPECT_DOUBLE_EQ(call.pilotPhase, 0.5);
}

TEST_F(Playout, RdsBlocksAndOutputSteps) {
    // Per chunk: the generator's samples in blocks of at most 4096, each block
    // followed by one output step, and at least one (possibly empty) block.
    const struct {
        std::uint32_t rdsSamples;
        std::vector<std::size_t> blocks;
    } cases[] = {{0, {0}}, {100, {100}}, {4096, {4096, 0}}, {5000, {4096, 904}}};
    Timestamp t = 10'000;
    std::size_t blocksBefore = 0;
    Timestamp rdsPosition = t;
    bool first = true;
    int expectedSteps = 0;
    for (const auto& c : cases) {
        rds->samplesPerChunk.store(c.rdsSamples);
        packet(t, first);
        first = false;
        t += 2040;
        expectedSteps += static_cast<int>(c.blocks.size());
        ASSERT_TRUE(qxtest::waitUntil([&] { return player->outputSteps.load() == expectedSteps; }));
        std::lock_guard lock(player->plusModulator.mutex);
        const auto& blocks = player->plusModulator.rdsBlocks;
        ASSERT_EQ(blocks.size(), blocksBefore + c.blocks.size());
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            EXPECT_EQ(blocks[blocksBefore + b].second.size(), c.blocks[b]);
            EXPECT_EQ(blocks[blocksBefore + b].first, rdsPosition);
            rdsPosition += c.blocks[b];
        }
        blocksBefore = blocks.size();
    }
}

TEST_F(Playout, ScaleFactorHistoryStreamKindAndAuxFlag) {
    instance.config.plusMode.store(false);  // the player starts on Quendrix+
    Timestamp t = 0;
    packet(t, true, 2040, 0, 3, 1.0f, true);
    for (int i = 1; i < 12; ++i) packet(t += 2040, false, 2040, 0, 3, 1.0f);
    for (int i = 0; i < 12; ++i) packet(t += 2040, false, 2040, 0, 3, 0.25f);
    ASSERT_TRUE(waitForInputs(24));
    const std::vector<rxtest::ModulatorCall> normal = player->inputs(false);
    ASSERT_EQ(normal.size(), 24u);
    EXPECT_TRUE(player->inputs(true).empty());
    for (int i = 12; i < 23; ++i) EXPECT_FLOAT_EQ(normal[static_cast<std::size_t>(i)].limitLevel, 1.0f) << i;
    EXPECT_FLOAT_EQ(normal[23].limitLevel, 0.25f);
    // The change of kind keeps RDS quiet for that chunk and the next.
    EXPECT_TRUE(normal[0].holdAfterModeChange);
    EXPECT_TRUE(normal[1].holdAfterModeChange);
    EXPECT_FALSE(normal[2].holdAfterModeChange);
    EXPECT_TRUE(normal[0].pilotOn);
    EXPECT_FALSE(normal[1].pilotOn);

    // Back to Quendrix+: the next chunk already goes to the other modulator.
    instance.config.plusMode.store(true);
    for (int i = 0; i < 3; ++i) packet(t += 2040);
    ASSERT_TRUE(waitForInputs(27));
    const std::vector<rxtest::ModulatorCall> plus = player->inputs(true);
    ASSERT_EQ(plus.size(), 3u);
    EXPECT_TRUE(plus[0].holdAfterModeChange);
    EXPECT_TRUE(plus[1].holdAfterModeChange);
    EXPECT_FALSE(plus[2].holdAfterModeChange);
    EXPECT_EQ(player->measuredSpeed.load(), -1.0);
}

TEST_F(Playout, AChunkLongerThanAPieceIsPlayedInPieces) {
    packet(0, true);
    packet(2040, false, 8160);
    packet(10'200);
    ASSERT_TRUE(waitForInputs(4));
    const std::vector<rxtest::ModulatorCall> calls = player->inputs(true);
    ASSERT_EQ(calls.size(), 4u);
    const Timestamp starts[] = {0, 2040, 6136, 10'200};
    const std::uint32_t counts[] = {2040, 4096, 4064, 2040};
    for (std::size_t c = 0; c < calls.size(); ++c) {
        EXPECT_EQ(calls[c].timestamp, starts[c]);
        EXPECT_EQ(calls[c].count, counts[c]);
        EXPECT_EQ(calls[c].endTimestamp, starts[c] + counts[c]);
        // Every sample arrives once, in place.
        for (int p = 0; p < kDecodedPlaneCount; ++p) {
            for (std::uint32_t i = 0; i < counts[c]; i += 97) {
                ASSERT_EQ(calls[c].planes[p * counts[c] + i], planeValue(p, starts[c] + i)) << c << " " << p << " " << i;
            }
        }
    }
    // The stand-in's pilot phase 0.5 holds at the chunk's end; the first piece
    // ends 4064 samples (402.16... pilot cycles) earlier.
    EXPECT_DOUBLE_EQ(calls[2].pilotPhase, 0.5);
    EXPECT_NEAR(calls[1].pilotPhase, 0.5 - 4064 * 19000.0 / 192000.0 + 402.0, 1e-9);
    const std::vector<FakeRds::Call> rdsCalls = rds->calls();
    ASSERT_EQ(rdsCalls.size(), 4u);
    EXPECT_EQ(rdsCalls[1].timestamp, 2040u);
    EXPECT_EQ(rdsCalls[1].count, 4096u);
    EXPECT_EQ(rdsCalls[2].timestamp, 6136u);
    EXPECT_EQ(rdsCalls[2].count, 4064u);
    EXPECT_EQ(receiver->playbackTimestamp(), 12'240u);
}

TEST_F(Playout, AChunkLongerThanTheDecoderMakesIsRefused) {
    packet(0, true);
    packet(2040, false, 33'000);
    packet(35'040);
    ASSERT_TRUE(waitForInputs(2));
    const std::vector<rxtest::ModulatorCall> calls = player->inputs(true);
    EXPECT_EQ(calls[0].timestamp, 0u);
    EXPECT_EQ(calls[1].timestamp, 35'040u);
    // The refused stretch counts as played: the next chunk follows on.
    EXPECT_TRUE(status->rangesSeen().empty());
    receiver->stop();
    EXPECT_TRUE(hasLine(log(), 4, "Decoded chunk at 2040 has 33000 samples, more than 32768; it is not played"));
}

TEST_F(Playout, StopWhileHoldingReturnsPromptly) {
    packet(0, true);
    ASSERT_TRUE(waitForInputs(1));
    packet(50'000, true);  // held back
    // Time for the chunk to reach the hold; the hold shows nothing to wait on.
    // Should the stop come first, it is as prompt and the checks below hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto before = std::chrono::steady_clock::now();
    receiver->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
    EXPECT_EQ(player->inputCount(), 1u);
    // Destruction unhooks the receiver from the player.
    receiver.reset();
    EXPECT_FALSE(player->notificationSet());
}

}  // namespace
