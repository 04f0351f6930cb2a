// The redundancy store and its recovery: pools and free-stack order, the slot
// rules, the age limit, the padding the encoder applied, rebuilt packets byte
// for byte (recovery rows written by an independent Python encoder), the
// refusals of malformed rows, release across the 32-bit timestamp wrap, and the
// delay warning.

#include "net/redundancy_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/stream_test_support.h"
#include "net/support/stream_values.h"
#include "net/vks_packet.h"

namespace {

using Networking::RedundancyBlockDecoder;
using Networking::RedundancyContext;
using nettest::Bytes;
using qxtest::hasLine;
using nettest::kDuration;
using nettest::kPort;
using nettest::kSecond;
using qxtest::LogEntry;
using rxtest::normalPacket;
using rxtest::recoveryRows;

constexpr const char* kBitstream = "Bitstream error - decoding failed. Check the log for details";

struct Delivered {
    Bytes data;
    bool recovered;
    std::int64_t arrival;
    std::int32_t port;
};

class StoreTest : public ::testing::Test {
protected:
    StoreTest() : clock(1000 * kSecond) {
        store = std::make_unique<RedundancyBlockDecoder>(
            [this](const std::uint8_t* data, std::uint32_t length, bool recovered, const std::int64_t& arrival,
                   VKS::Header&, std::int32_t port) {
                delivered.push_back({Bytes(data, data + length), recovered, arrival, port});
                if (onDelivery) onDelivery();
                return true;
            },
            &instance.config, clock);
    }

    void normal(const Bytes& d, std::int32_t port = kPort) {
        VKS::Header header;
        ASSERT_EQ(VKS::parseHeader(d.data(), static_cast<std::uint32_t>(d.size()), header), VKS::ParseResult::kOk);
        store->storeNormalPacket(d.data(), static_cast<std::uint32_t>(d.size()), port, header);
    }
    void recovery(const Bytes& d, std::int32_t port = kPort) {
        RecoveryHeader header;
        ASSERT_TRUE(VKS::parseRecoveryHeader(d.data(), static_cast<std::uint32_t>(d.size()), header));
        store->acceptRecoveryPacket(d.data(), static_cast<std::uint32_t>(d.size()), header, port);
    }
    // A recovery datagram with any row bytes.
    static Bytes recoveryPacket(std::uint32_t start, int row, int k, int m, std::size_t rowBytes,
                                std::uint16_t duration = kDuration) {
        return nettest::recoveryDatagram(start, row, k, m, rowBytes, duration);
    }
    std::vector<LogEntry> log() { return instance.drainLog(); }
    int statusCount(const std::string& body) {
        int n = 0;
        for (const auto& line : instance.messages.lines()) {
            if (line.text.size() > 20 && line.text.substr(20) == body) n += line.count;
        }
        return n;
    }

    nettest::RecordedInstance instance;
    platform::ManualSteadyClock clock;
    std::vector<Delivered> delivered;
    std::function<void()> onDelivery;
    std::unique_ptr<RedundancyBlockDecoder> store;
};

TEST_F(StoreTest, PoolsStartAndClearInStorageOrder) {
    EXPECT_EQ(store->freeContextCount(), 1024u);
    EXPECT_EQ(store->freeRowBlockCount(), 2565u);
    EXPECT_EQ(store->freeWaitingBlockCount(), 2565u);
    EXPECT_EQ(store->nextFreeContext(), 0);
    EXPECT_EQ(store->nextFreeRowBlock(), 0);
    EXPECT_EQ(store->nextFreeWaitingBlock(), 0);

    // Use some of everything: two contexts with rows, two waiting packets.
    recovery(recoveryPacket(100'000, 0, 4, 2, 64));
    recovery(recoveryPacket(300'000, 1, 4, 2, 64));
    normal(normalPacket(100'000, 40, 1));
    normal(normalPacket(900'000, 40, 2));
    normal(normalPacket(950'000, 40, 3));
    // Every normal packet waits besides, also the one its block took a copy of.
    EXPECT_EQ(store->contextCount(), 2u);
    EXPECT_EQ(store->rowIndexSize(), 3u);
    EXPECT_EQ(store->waitingIndexSize(), 3u);
    EXPECT_EQ(store->nextFreeContext(), 2);
    EXPECT_EQ(store->nextFreeRowBlock(), 3);
    EXPECT_EQ(store->nextFreeWaitingBlock(), 3);

    store->clear();
    EXPECT_EQ(store->freeContextCount(), 1024u);
    EXPECT_EQ(store->freeRowBlockCount(), 2565u);
    EXPECT_EQ(store->freeWaitingBlockCount(), 2565u);
    EXPECT_EQ(store->contextCount() + store->rowIndexSize() + store->waitingIndexSize(), 0u);
    EXPECT_EQ(store->nextFreeContext(), 0);
    EXPECT_EQ(store->nextFreeRowBlock(), 0);
    EXPECT_EQ(store->nextFreeWaitingBlock(), 0);
    EXPECT_TRUE(hasLine(log(), 3, "Timestamp moved - clearing redundancy blocks"));
}

TEST_F(StoreTest, SlotRulesAgeAndOccupancy) {
    // k = 4, m = 2: recovery rows 0 and 1 go to slots 4 and 5, row 2 has no slot.
    recovery(recoveryPacket(10'000, 0, 4, 2, 16));
    recovery(recoveryPacket(10'000, 1, 4, 2, 16));
    recovery(recoveryPacket(10'000, 2, 4, 2, 16));
    recovery(recoveryPacket(10'000, 1, 4, 2, 16));  // taken already
    const RedundancyContext& c = store->indexedContext(0);
    EXPECT_EQ(c.slots[4].row, 0);
    EXPECT_EQ(c.slots[5].row, 1);
    EXPECT_EQ(c.recoveryRows, 2u);
    // The same normal packet twice: the second finds its row taken.
    store->clear();
    recovery(recoveryPacket(10'000, 0, 4, 2, 16));
    normal(normalPacket(10'000, 20, 1));
    normal(normalPacket(10'000, 20, 1));
    EXPECT_EQ(store->indexedContext(0).normalRows, 1u);

    // k = 200, m = 100: recovery row 55 is slot 255, row 56 would be slot 256.
    recovery(recoveryPacket(20'000'000, 55, 200, 100, 16));
    clock.advanceSeconds(1.0);
    recovery(recoveryPacket(20'000'000, 56, 200, 100, 16));
    EXPECT_EQ(store->indexedContext(1).recoveryRows, 1u);
    EXPECT_EQ(store->indexedContext(1).slots[255].row, 55);

    // A row 3.0 s after the set-up is filed; one a nanosecond later is not.
    recovery(recoveryPacket(50'000'000, 0, 4, 3, 16));
    clock.advanceSeconds(3.0);
    recovery(recoveryPacket(50'000'000, 1, 4, 3, 16));
    clock.set(clock.nanoseconds() + 1);
    recovery(recoveryPacket(50'000'000, 2, 4, 3, 16));
    EXPECT_EQ(store->indexedContext(2).recoveryRows, 2u);

    const std::vector<LogEntry> lines = log();
    EXPECT_TRUE(hasLine(lines, 5, "Invalid recovery packet index calculated, row 2, k 4, m 2"));
    EXPECT_TRUE(hasLine(lines, 1, "Received redundancy packet for row 1, but row is already occupied"));
    EXPECT_TRUE(hasLine(lines, 1, "Received normal packet for row 0, but row is already occupied (k=4,m=2)"));
    EXPECT_TRUE(hasLine(lines, 5, "Invalid recovery packet index calculated, row 56, k 200, m 100"));
    const std::string tooOld = "Redundancy block decoder too old! " + std::to_string(1001 * kSecond) + " / " +
                               std::to_string(1004 * kSecond + 1);
    EXPECT_TRUE(hasLine(lines, 5, tooOld));
}

TEST_F(StoreTest, NormalRowsArePaddedAsTheEncoderPaddedThem) {
    recovery(recoveryPacket(0, 0, 4, 2, 1024));
    normal(normalPacket(0, 1000 - 8, 1));      // 1000 bytes: pad 24, g = 1
    normal(normalPacket(2040, 700 - 8, 2));    // 700 bytes: pad 324, g = 2
    normal(normalPacket(4080, 1024 - 8, 3));   // exactly the row: unchanged
    const RedundancyContext& c = store->indexedContext(0);
    const std::uint8_t* a = c.slots[0].data;
    EXPECT_EQ(a[1], 0x04);
    for (int i = 1000; i < 1023; ++i) ASSERT_EQ(a[i], 0) << i;
    EXPECT_EQ(a[1023], 24);
    const std::uint8_t* b = c.slots[1].data;
    EXPECT_EQ(b[1], 0x08);
    for (int i = 700; i < 1022; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[1022], 0x01);
    EXPECT_EQ(b[1023], 0x44);
    const Bytes original = normalPacket(4080, 1024 - 8, 3);
    EXPECT_EQ(Bytes(c.slots[2].data, c.slots[2].data + 1024), original);
    EXPECT_EQ(c.slots[1].length, 700u);
}

struct RecoveryCase {
    const char* name;
    int k;
    int m;
    std::vector<int> dropped;     // normal packets never sent
    std::vector<int> rowsSent;    // recovery rows sent
    bool rowsFirst;               // recovery rows before the normal packets
};

class RecoveryTest : public StoreTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTest, LostPacketsComeBackByteForByte) {
    const RecoveryCase& rc = GetParam();
    // Start near the 32-bit wrap so that the block straddles it.
    const std::uint32_t start = 4'294'967'296ull - 2 * kDuration;
    std::vector<Bytes> normals;
    for (int i = 0; i < rc.k; ++i) {
        normals.push_back(normalPacket(static_cast<std::uint32_t>(start + i * kDuration), 30 + (i * 173) % 900,
                                       static_cast<std::uint8_t>(i + 1)));
    }
    const std::vector<Bytes> rows = recoveryRows(start, rc.m, normals);
    auto isDropped = [&](int i) { return std::find(rc.dropped.begin(), rc.dropped.end(), i) != rc.dropped.end(); };
    auto sendRows = [&] {
        for (int r : rc.rowsSent) recovery(rows[static_cast<std::size_t>(r)]);
    };
    if (rc.rowsFirst) sendRows();
    for (int i = 0; i < rc.k; ++i) {
        if (!isDropped(i)) normal(normals[static_cast<std::size_t>(i)]);
    }
    if (!rc.rowsFirst) sendRows();

    ASSERT_EQ(delivered.size(), rc.dropped.size());
    for (std::size_t i = 0; i < rc.dropped.size(); ++i) {
        EXPECT_EQ(delivered[i].data, normals[static_cast<std::size_t>(rc.dropped[i])]) << "rebuilt packet " << i;
        EXPECT_TRUE(delivered[i].recovered);
        EXPECT_EQ(delivered[i].port, kPort);
        EXPECT_EQ(delivered[i].arrival, clock.nanoseconds());
    }
    const std::vector<LogEntry> lines = log();
    EXPECT_EQ(qxtest::countLines(lines, "Recovered " + std::to_string(rc.dropped.size()) + " blocks"), 1);

    // The block's rows are all given back with it, on both sides of the wrap.
    Timestamp first = 0, end = 0;
    ASSERT_TRUE(store->firstBlock(first, end));
    EXPECT_EQ(first, start);
    store->releaseFirstBlock();
    EXPECT_EQ(store->freeRowBlockCount(), 2565u);
    EXPECT_EQ(store->rowIndexSize(), 0u);
    EXPECT_EQ(store->freeContextCount(), 1024u);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RecoveryTest,
    ::testing::Values(RecoveryCase{"parityRowAfterWaitingPackets", 4, 2, {1}, {0}, false},
                      RecoveryCase{"twoLostBothRows", 4, 2, {0, 3}, {0, 1}, false},
                      RecoveryCase{"cauchyRowOnly", 4, 2, {2}, {1}, false},
                      RecoveryCase{"rowsBeforePackets", 4, 2, {2, 3}, {0, 1}, true},
                      RecoveryCase{"eightOfThree", 8, 3, {0, 5, 7}, {2, 0, 1}, true},
                      RecoveryCase{"windowedFiveOfSixteen", 16, 6, {1, 4, 9, 10, 15}, {0, 1, 2, 3, 4, 5}, false},
                      RecoveryCase{"singlePacketBlock", 1, 1, {0}, {0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, OneRowBlockRebuildsAWaitingPacketOnceMore) {
    // k = 1: the row alone rebuilds the packet before the waiting copy moves in;
    // the receiver's duplicate check drops the second copy. The packet waits
    // on until the registry retires it.
    const Bytes p = normalPacket(7000, 55, 9);
    normal(p);
    recovery(recoveryRows(7000, 1, {p})[0]);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].data, p);
    EXPECT_EQ(store->waitingIndexSize(), 1u);
    EXPECT_EQ(store->indexedContext(0).normalRows, 1u);
}

TEST_F(StoreTest, OnePacketBlocksComeBackOnlyFromRowsWithCoefficientOne) {
    // Row 0 (parity) always has coefficient 1; of m = 2 row 1 has it too; of
    // m = 3 rows 1 and 2 have 4 and 16, and copy and coefficient forms differ.
    struct Case {
        int m;
        std::vector<int> rowsSent;
        int rebuiltBy;  // the row whose arrival rebuilds the packet, -1 none
    };
    const Case cases[] = {{3, {2, 1}, -1}, {3, {2, 1, 0}, 0}, {3, {0, 2}, 0}, {2, {1}, 1}};
    std::uint32_t start = 90'000;
    for (const char* form : {"copy", "coefficient"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << form << " m=" << c.m << " first row " << c.rowsSent.front());
            start += 10 * kDuration;
            const Bytes p = normalPacket(start, 90, 4);
            const std::vector<Bytes> rows = recoveryRows(start, c.m, {p}, kDuration, 0, form);
            delivered.clear();
            for (int r : c.rowsSent) {
                recovery(rows[static_cast<std::size_t>(r)]);
                if (r == c.rebuiltBy) break;
                EXPECT_TRUE(delivered.empty()) << "after row " << r;
            }
            if (c.rebuiltBy < 0) {
                EXPECT_TRUE(delivered.empty());
            } else {
                ASSERT_EQ(delivered.size(), 1u);
                EXPECT_EQ(delivered[0].data, p);
            }
        }
    }
    log();
}

TEST_F(StoreTest, DeliveriesSurviveAReleaseOrClearOnTheWay) {
    std::vector<Bytes> normals;
    for (int i = 0; i < 4; ++i) normals.push_back(normalPacket(40'000 + i * kDuration, 100 + 50 * i, static_cast<std::uint8_t>(i)));
    const std::vector<Bytes> rows = recoveryRows(40'000, 2, normals);
    // The first rebuilt packet moves the range: the whole store is cleared
    // while the second is still to be delivered.
    onDelivery = [this] {
        if (delivered.size() == 1) store->clear();
    };
    normal(normals[1]);
    normal(normals[2]);
    recovery(rows[0]);
    recovery(rows[1]);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].data, normals[0]);
    EXPECT_EQ(delivered[1].data, normals[3]);
    EXPECT_EQ(store->freeRowBlockCount(), 2565u);
}

TEST_F(StoreTest, RebuildsThatDoNotFitTheirBlockAreDiscarded) {
    // A lost packet of exactly the row length whose last bytes look like a
    // padding longer than the row; a lost packet of a version above 3; one
    // that carries another timestamp than its row's. None is delivered, the
    // rows stay, and the blocks are not marked recovered.
    Bytes longPad = normalPacket(60'000, 56, 1);
    longPad[1] |= 0x08;
    longPad[62] = 0xFF;
    longPad[63] = 0xFF;
    Bytes badVersion = normalPacket(62'040, 20, 2);
    badVersion[0] = 7;
    const Bytes kept = normalPacket(64'080, 30, 3);
    const std::vector<Bytes> rows = recoveryRows(60'000, 2, {longPad, badVersion, kept});
    normal(kept);
    recovery(rows[0]);
    recovery(rows[1]);
    const Bytes misplaced = normalPacket(70'000 + kDuration, 30, 4);  // sent as row 0 of the block at 70,000
    const Bytes second = normalPacket(70'000 + kDuration, 30, 5);
    const std::vector<Bytes> otherRows = recoveryRows(70'000, 2, {misplaced, second});
    normal(second);
    recovery(otherRows[0]);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(store->contextCount(), 2u);
    EXPECT_EQ(store->indexedContext(0).recoveryRows, 2u);  // two were needed: neither is to blame alone
    EXPECT_FALSE(store->indexedContext(0).recovered);
    EXPECT_EQ(store->indexedContext(1).recoveryRows, 0u);  // the only one needed: dropped
    const std::vector<LogEntry> lines = log();
    EXPECT_TRUE(hasLine(lines, 4, "Rebuilt packet of block 60000-66119 claims 65535 bytes of padding in a row of 64 bytes"));
    EXPECT_TRUE(hasLine(lines, 3, "Rebuilt packet 70000 of block 70000-74079 does not belong to the block (version 2) - discarded"));
    EXPECT_TRUE(hasLine(lines, 1, "After recovery: Row 1 of normal packets is version 2"));
    EXPECT_TRUE(hasLine(lines, 1, "After recovery: Row 0 of normal packets is missing"));
    EXPECT_TRUE(hasLine(lines, 1, "Dropped redundancy packet 0 for 70000-74079: its rebuild does not fit"));
    EXPECT_FALSE(hasLine(lines, 2, "Recovered 1 blocks"));
}

TEST_F(StoreTest, AVersionAbove3IsNoRebuild) {
    Bytes badVersion = normalPacket(62'040, 20, 2);
    badVersion[0] = 7;
    const Bytes kept = normalPacket(60'000, 30, 3);
    const std::vector<Bytes> rows = recoveryRows(60'000, 1, {kept, badVersion});
    normal(kept);
    recovery(rows[0]);
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(hasLine(log(), 3, "Rebuilt packet 62040 of block 60000-64079 does not belong to the block (version 7) - discarded"));
}

TEST_F(StoreTest, UnknownCoefficientsAreNotReportedPerAttempt) {
    // k = 20 with Cauchy rows needs coefficients past the known columns: two
    // attempts, both refused by the erasure decoder, neither logged here.
    std::vector<Bytes> normals;
    for (int i = 0; i < 20; ++i) normals.push_back(normalPacket(80'000 + i * kDuration, 16, static_cast<std::uint8_t>(i)));
    for (int i = 2; i < 20; ++i) normal(normals[static_cast<std::size_t>(i)]);
    recovery(recoveryPacket(80'000, 1, 20, 4, 24));
    recovery(recoveryPacket(80'000, 2, 20, 4, 24));
    recovery(recoveryPacket(80'000, 3, 20, 4, 24));
    EXPECT_TRUE(delivered.empty());
    const std::vector<LogEntry> lines = log();
    EXPECT_EQ(qxtest::countLines(lines, "Restoring packets (k = 20, m = 4; has 18 / 3)"), 1);
    EXPECT_EQ(qxtest::countLines(lines, "Failed to restore data from redundant blocks"), 0);
}

// One refusal per row: what arrives before it, the refused datagram, the lines
// and how many bitstream status messages it posts.
struct Refusal {
    const char* name;
    std::function<void(StoreTest&)> run;
    int level;
    const char* line;
    int bitstreamMessages;
};

class RefusalTest : public StoreTest, public ::testing::WithParamInterface<Refusal> {
public:
    void send(const Bytes& d, std::int32_t port = kPort) { d.size() > 1 && (d[1] & 0x80) ? recovery(d, port) : normal(d, port); }
    using StoreTest::recoveryPacket;
    using StoreTest::store;
};

TEST_P(RefusalTest, LogsItsLine) {
    const Refusal& r = GetParam();
    r.run(*this);
    const std::vector<LogEntry> lines = log();
    EXPECT_TRUE(hasLine(lines, r.level, r.line)) << r.line;
    EXPECT_EQ(statusCount(kBitstream), r.bitstreamMessages);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusalTest,
    ::testing::Values(
        Refusal{"paddingInANormalPacket",
                [](StoreTest& t) {
                    Bytes p = normalPacket(0, 20, 1);
                    p[1] |= 0x04;
                    static_cast<RefusalTest&>(t).send(p);
                },
                4, "Invalid packet - padding expected to be zero. Skipping packet...", 0},
        Refusal{"durationMismatch",
                [](StoreTest& t) {
                    auto& r = static_cast<RefusalTest&>(t);
                    r.send(RefusalTest::recoveryPacket(0, 0, 4, 2, 64));
                    r.send(normalPacket(0, 20, 1));
                    r.send(normalPacket(2040, 20, 2, 1000));
                },
                3, "Invalid data packet received - duration 1000 does not match earlier received 2040", 1},
        Refusal{"offThePacketGrid",
                [](StoreTest& t) {
                    auto& r = static_cast<RefusalTest&>(t);
                    r.send(RefusalTest::recoveryPacket(0, 0, 4, 2, 64));
                    r.send(normalPacket(100, 20, 1));
                },
                3, "Invalid data packet received - timestamp 100 lies between the packets of block 0-8159", 0},
        Refusal{"rejectedNormalPacketLine",
                [](StoreTest& t) {
                    auto& r = static_cast<RefusalTest&>(t);
                    r.send(RefusalTest::recoveryPacket(0, 0, 4, 2, 64));
                    r.send(normalPacket(100, 20, 1, 0));
                },
                1, "Rejected normal packet 100 for 0-8159", 1},
        Refusal{"kZero",
                [](StoreTest& t) { static_cast<RefusalTest&>(t).send(RefusalTest::recoveryPacket(0, 0, 0, 2, 64)); }, 3,
                "Invalid redundancy packet received - k = 0, m = 2, both must be > 0", 0},
        Refusal{"mZero",
                [](StoreTest& t) { static_cast<RefusalTest&>(t).send(RefusalTest::recoveryPacket(0, 0, 4, 0, 64)); }, 1,
                "Rejected redundancy packet 0 for 0-8159", 0},
        Refusal{"otherKM",
                [](StoreTest& t) {
                    auto& r = static_cast<RefusalTest&>(t);
                    r.send(RefusalTest::recoveryPacket(0, 0, 4, 2, 64));
                    r.send(RefusalTest::recoveryPacket(0, 1, 5, 2, 64));
                },
                3, "Redundancy packet 1 for 0-10199 disagrees with the rows of its block, setting the block up again", 0},
        Refusal{"rowIndex255",
                [](StoreTest& t) { static_cast<RefusalTest&>(t).send(RefusalTest::recoveryPacket(0, 255, 1, 255, 64)); },
                3, "Invalid redundancy packet received - row index 255", 1},
        Refusal{"rowPastTheSlots",
                [](StoreTest& t) {
                    static_cast<RefusalTest&>(t).send(RefusalTest::recoveryPacket(0, 100, 200, 255, 64));
                },
                5, "Invalid recovery packet index calculated, row 100, k 200, m 255", 0},
        Refusal{"otherRowLength",
                [](StoreTest& t) {
                    auto& r = static_cast<RefusalTest&>(t);
                    r.send(RefusalTest::recoveryPacket(0, 0, 4, 2, 64));
                    r.send(RefusalTest::recoveryPacket(0, 1, 4, 2, 72));
                },
                3, "Redundancy packet 1 for 0-8159 disagrees with the rows of its block, setting the block up again", 0},
        Refusal{"rowNotAMultipleOf8",
                [](StoreTest& t) { static_cast<RefusalTest&>(t).send(RefusalTest::recoveryPacket(0, 0, 4, 2, 60)); }, 3,
                "Invalid payload for redundancy packets - had 0 bytes, got 60 bytes", 1},
        Refusal{"emptyRow",
                [](StoreTest& t) { static_cast<RefusalTest&>(t).send(RefusalTest::recoveryPacket(0, 0, 4, 2, 0)); }, 3,
                "Invalid payload for redundancy packets - had 0 bytes, got 0 bytes", 1},
        Refusal{"recoveryDurationZero",
                [](StoreTest& t) {
                    static_cast<RefusalTest&>(t).send(RefusalTest::recoveryPacket(5000, 0, 4, 2, 64, 0));
                },
                3, "Invalid redundancy packet received - duration 0", 0},
        Refusal{"sameStartOtherPort",
                [](StoreTest& t) {
                    auto& r = static_cast<RefusalTest&>(t);
                    r.send(RefusalTest::recoveryPacket(0, 0, 4, 2, 64));
                    r.send(RefusalTest::recoveryPacket(0, 1, 4, 2, 64), kPort + 1);
                },
                5, "Context with timestamp 0 is already present but should not have been here", 0},
        Refusal{"otherBlockOfTheContext",
                [](StoreTest& t) {
                    auto& r = static_cast<RefusalTest&>(t);
                    r.send(RefusalTest::recoveryPacket(0, 0, 4, 2, 64));
                    std::uint8_t scratch[64] = {};
                    auto* c = const_cast<RedundancyContext*>(&r.store->indexedContext(0));
                    r.store->validateRecoveryRow(1, 4, 2, 8160, 16319, scratch, 64, kPort, c);
                },
                4, "Redundancy packet 8160-16319 not accepted by block 0-8159", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, EmptyRowDoesNotFixTheRowLength) {
    std::vector<Bytes> normals;
    for (int i = 0; i < 2; ++i) normals.push_back(normalPacket(90'000 + i * kDuration, 40, static_cast<std::uint8_t>(i)));
    const std::vector<Bytes> rows = recoveryRows(90'000, 1, normals);
    recovery(recoveryPacket(90'000, 0, 2, 1, 0));
    normal(normals[1]);
    recovery(rows[0]);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].data, normals[0]);
}

TEST_F(StoreTest, PoolsRunningOut) {
    // 1024 blocks in flight: the next one finds no context.
    for (std::uint32_t i = 0; i < 1024; ++i) recovery(recoveryPacket(i * 1'000'000, 0, 200, 55, 8));
    EXPECT_EQ(store->freeContextCount(), 0u);
    instance.settle();
    recovery(recoveryPacket(2'000'000'000, 0, 200, 55, 8));
    // The row pool: 1024 rows are held; 1541 more fill it.
    for (int row = 1; store->freeRowBlockCount() > 0; ++row) {
        for (std::uint32_t i = 0; i < 1024 && store->freeRowBlockCount() > 0; ++i) {
            recovery(recoveryPacket(i * 1'000'000, row, 200, 55, 8));
        }
    }
    EXPECT_EQ(store->rowIndexSize(), 2565u);
    instance.settle();
    recovery(recoveryPacket(0, 54, 200, 55, 8));
    clock.advanceSeconds(1.0);  // the same report again only a second later
    normal(normalPacket(3'000'000'000u, 20, 1));
    // The waiting pool: 2565 packets that no block covers, then one more.
    store->clear();
    for (std::uint32_t i = 0; i < 2565; ++i) normal(normalPacket(i * 2040, 8, 1));
    EXPECT_EQ(store->freeWaitingBlockCount(), 0u);
    instance.settle();
    normal(normalPacket(2565 * 2040, 8, 1));
    // A timestamp the registry retires frees its waiting block.
    store->releaseWaiting(2040);
    EXPECT_EQ(store->freeWaitingBlockCount(), 1u);
    EXPECT_EQ(store->waitingIndexSize(), 2564u);

    const std::vector<LogEntry> lines = log();
    EXPECT_TRUE(hasLine(lines, 5, "Failed to obtain a free redundancy context"));
    EXPECT_EQ(qxtest::countLines(lines, "No space left to store packets for recovery"), 2);
    EXPECT_TRUE(hasLine(lines, 4, "Failed to store normal packet in redundancy decoder - no space left"));
}

TEST_F(StoreTest, ReleaseFollowsTheTimelineAcrossTheWrap) {
    // Three blocks: one well before the wrap, one across it, one after it. In
    // plain numeric order the one after the wrap would come first.
    const std::uint32_t before = 4'294'967'296ull - 10 * kDuration;
    const std::uint32_t across = 4'294'967'296ull - 2 * kDuration;
    const std::uint32_t after = 2 * kDuration;
    for (std::uint32_t start : {after, before, across}) {
        recovery(recoveryPacket(start, 0, 5, 1, 16));
        for (int i = 0; i < 3; ++i) normal(normalPacket(static_cast<std::uint32_t>(start + i * kDuration), 8, 1));
    }
    EXPECT_EQ(store->freeRowBlockCount(), 2565u - 12);
    std::vector<Timestamp> order;
    Timestamp start = 0, end = 0;
    while (store->firstBlock(start, end)) {
        order.push_back(start);
        store->releaseFirstBlock();
    }
    EXPECT_EQ(order, (std::vector<Timestamp>{before, across, after}));
    EXPECT_EQ(store->freeRowBlockCount(), 2565u);
    EXPECT_EQ(store->rowIndexSize(), 0u);
}

TEST_F(StoreTest, DelayWarningOncePerEpisode) {
    // k = 96 packets of 2040 samples span 195,839 samples: more than 1.0 s.
    auto send = [&](std::uint32_t start, int k) { recovery(recoveryPacket(start, 0, k, 1, 8)); };
    send(0, 96);
    send(400'000, 96);  // same episode: no second warning
    send(800'000, 90);  // 183,599 samples fit: the episode ends
    clock.advanceSeconds(1.0);  // past the one-a-second limit of the line
    send(1'200'000, 96);
    instance.config.settings.delaySeconds.store(0.5f);
    clock.advanceSeconds(1.0);
    send(1'600'000, 90);  // a new delay starts a new episode
    const std::string text =
        "The decoder delay is too short for the error correction userSettings. Increase the decoder delay to at least "
        "1.020 seconds or decrease the error correction delay in the encoder.";
    const std::vector<LogEntry> lines = log();
    EXPECT_EQ(qxtest::countLines(lines, text), 2);
    EXPECT_EQ(qxtest::countLines(lines, "The decoder delay is too short for the error correction userSettings. "
                                         "Increase the decoder delay to at least 0.956 seconds or decrease the error "
                                         "correction delay in the encoder."),
              1);
    EXPECT_EQ(statusCount(text), 2);
}

// Rows whose spans alternate end and start an episode with every pair: ten
// seconds of them at 1,000 rows a second leave the warning and its status
// message once a second, and every other line of the store no more often.
TEST_F(StoreTest, AlternatingRowSpansWarnAboutTheDelayOnceASecond) {
    for (int i = 0; i < 10'000; ++i) {
        const bool longSpan = i % 2 == 0;
        recovery(recoveryPacket(longSpan ? 0 : 800'000, 0, longSpan ? 96 : 90, 1, 8));
        clock.advanceSeconds(0.001);
    }
    const std::string text =
        "The decoder delay is too short for the error correction userSettings. Increase the decoder delay to at least "
        "1.020 seconds or decrease the error correction delay in the encoder.";
    // The status messages keep every report; the log's queue may lose some of
    // the lines to the trace lines of the flood, so it gives the upper bound.
    EXPECT_GE(statusCount(text), 10);
    EXPECT_LE(statusCount(text), 11);
    std::map<std::string, int> perText;
    for (const LogEntry& e : log()) {
        if (e.level < QuendrixLogger::kInfo || e.text.find(" log lines dropped") != std::string::npos) continue;
        ++perText[e.text.substr(0, e.text.find_first_of("0123456789"))];
    }
    EXPECT_GE(perText.size(), 1u);
    for (const auto& [prefix, count] : perText) EXPECT_LE(count, 11) << prefix;
}

}  // namespace
