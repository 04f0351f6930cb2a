// The composite output ring's write side: length rule, placement by
// timestamp, the receiver's move request, overrun counting, fill statistics
// and the fill-level supervision; and one writer against one reader on two
// threads.

#include "output/mpx_output_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logged_instance.h"
#include "dsp/support/composite_values.h"
#include "platform/clock.h"
#include "runtime/instance_config.h"
#include "runtime/support/log_test_support.h"

namespace {

using outtest::kLen;
using outtest::kSecond;

class RingStatus : public QuendrixStatus {
public:
    using QuendrixStatus::QuendrixStatus;
    void reportOutputBufferFull() override { ++bufferFull; }
    void reportBufferOutOfRange(float fillMs, float capacityMs) override {
        outOfRange.push_back({fillMs, capacityMs});
    }
    std::atomic<int> bufferFull{0};
    std::vector<std::pair<float, float>> outOfRange;
};

class RingTest : public ::testing::Test {
protected:
    RingTest() {
        status = std::make_shared<RingStatus>(config.statusTargets());
        config.setStatus(status);
        ring = std::make_unique<MpxOutputRing>(&config, clock);
    }

    // Writes n samples stamped from ts, each composite the low bits of its timestamp.
    void write(Timestamp ts, std::uint32_t n) {
        std::vector<float> composite(n), phase(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            composite[i] = static_cast<float>((ts + i) % 100000);
            phase[i] = 0.25f;
        }
        ring->write(ts, composite.data(), phase.data(), n);
    }
    // Places the reader so that the next write of n samples leaves `fill` in the ring.
    void aimFill(std::uint32_t fill, std::uint32_t n) {
        ring->publishReadPos(static_cast<std::uint32_t>((std::uint64_t{ring->writePos()} + n + kLen - fill) % kLen));
    }
    std::vector<qxtest::LogEntry> drain() { return instance.drainLog(); }
    static int count(const std::vector<qxtest::LogEntry>& lines, const std::string& prefix) {
        int n = 0;
        for (const qxtest::LogEntry& l : lines) n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    qxtest::LoggedInstance instance;
    QuendrixInstanceConfig& config = instance.config;
    std::shared_ptr<RingStatus> status;
    platform::ManualSteadyClock clock{1000 * kSecond};
    std::unique_ptr<MpxOutputRing> ring;
};

TEST(MpxOutputRingLength, FollowsTheDelayWithinItsBounds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float delay;
        std::uint32_t length;
    } cases[] = {
        {1.0f, 384'000}, {0.022f, 8'448}, {9.0f, 3'456'000}, {10.0f, 3'456'000},
        {0.0f, 1},       {-1.0f, 1},      {nan, 1},          {1e-6f, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MpxOutputRing::lengthFor(c.delay, 192000), c.length) << c.delay;
    }
}

TEST_F(RingTest, PlacesBlocksByTimestamp) {
    // The first block after construction is a jump from 0: it lands at T mod len.
    const Timestamp t = 1'000'000;
    write(t, 100);
    EXPECT_EQ(ring->writePos(), (t + 100) % kLen);
    EXPECT_EQ(ring->slot(t % kLen).timestamp(), static_cast<std::int64_t>(t));
    // A block that follows on continues where the first ended, with no line.
    write(t + 100, 50);
    EXPECT_EQ(ring->slot((t + 149) % kLen).timestamp(), static_cast<std::int64_t>(t + 149));

    // A forward jump of 1000 leaves 1000 slots untouched.
    const std::uint32_t before = ring->writePos();
    write(t + 150 + 1000, 10);
    for (std::uint32_t i = 0; i < 1000; ++i) EXPECT_TRUE(ring->slot(before + i).empty());
    EXPECT_EQ(ring->slot(before + 1000).timestamp(), static_cast<std::int64_t>(t + 1150));

    // A backward jump of 256 moves the position by (2^32 - 256) mod len.
    const std::uint32_t at = ring->writePos();
    write(t + 1160 - 256, 1);
    EXPECT_EQ((ring->writePos() + kLen - at) % kLen, (311'040u + 1) % kLen);

    const std::vector<qxtest::LogEntry> lines = drain();
    EXPECT_EQ(count(lines, "Received TS "), 3);
    EXPECT_EQ(count(lines, "Received TS 1000000, last written 0, moving write pos by 1000000 samples"), 1);
}

TEST_F(RingTest, BlocksAcrossTheRingEndAndTheTimestampWrap) {
    // A block that reaches the last slot goes on at slot 0, stamps consecutive.
    const Timestamp t = kLen - 10;
    write(t, 30);
    EXPECT_EQ(ring->slot(kLen - 1).timestamp(), static_cast<std::int64_t>(kLen - 1));
    EXPECT_EQ(ring->slot(0).timestamp(), static_cast<std::int64_t>(kLen));
    EXPECT_EQ(ring->slot(19).timestamp(), static_cast<std::int64_t>(kLen + 19));
    EXPECT_EQ(ring->writePos(), 20u);

    // Across the 32-bit wrap the slots keep the low 32 bits.
    auto fresh = std::make_unique<MpxOutputRing>(&config);
    const Timestamp nearWrap = 4'294'967'290;  // 2^32 - 6, slot 311,290
    std::vector<float> samples(20, 0.0f);
    fresh->write(nearWrap, samples.data(), samples.data(), 20);
    EXPECT_EQ(fresh->slot(311'290).timestamp(), static_cast<std::int64_t>(nearWrap));
    EXPECT_EQ(fresh->slot(311'296).timestamp(), 0);
    EXPECT_EQ(fresh->slot(311'309).timestamp(), 13);
    EXPECT_EQ(fresh->expectedWriteTs(), 14u);
}

TEST_F(RingTest, MoveRequestPlacesTheNextBlockAndAsksTheReaderToFollow) {
    write(5000, 10);
    // A timestamp of at least len targets its slot modulo len.
    ring->moveRead(3'456'000 + 77);
    EXPECT_TRUE(ring->moveReadPending());
    write(123'456, 10);  // stored at the target whatever its timestamp
    EXPECT_FALSE(ring->moveReadPending());
    const std::uint32_t target = (3'456'000 + 77) % kLen;
    EXPECT_EQ(ring->slot(target).timestamp(), 123'456);
    EXPECT_EQ(ring->writePos(), target + 10);
    EXPECT_TRUE(ring->readMoveRequested());
    EXPECT_EQ(ring->readMoveTarget(), (target + kLen / 2) % kLen);
    EXPECT_TRUE(ring->takeDiscardDropout());
    EXPECT_FALSE(ring->takeDiscardDropout());

    // Two requests in a row: the last one wins.
    ring->moveRead(100);
    ring->moveRead(200);
    write(0, 1);
    EXPECT_EQ(ring->slot(200).timestamp(), 0);
    const std::vector<qxtest::LogEntry> lines = drain();
    EXPECT_EQ(count(lines, "Moving write pos from "), 2);
}

TEST_F(RingTest, OverrunIsReportedWhenItSpansTheRing) {
    ring->setSupervisionEnabled(false);
    // 94 blocks of 4096 fill the ring and the 94th begins to overwrite.
    Timestamp ts = 0;
    for (int i = 0; i < 93; ++i, ts += 4096) write(ts, 4096);
    EXPECT_EQ(status->bufferFull.load(), 0);
    // From here every block overwrites; 94 x 4096 > 384,000 but 93 x 4096 is not.
    for (int i = 0; i < 93; ++i, ts += 4096) write(ts, 4096);
    EXPECT_EQ(status->bufferFull.load(), 0);
    write(ts, 4096);
    ts += 4096;
    EXPECT_EQ(status->bufferFull.load(), 1);
    // The count starts again; a block that overwrites nothing also resets it.
    for (int i = 0; i < 93; ++i, ts += 4096) write(ts, 4096);
    ring->clearSlots();
    write(ts, 4096);
    ts += 4096;
    write(ts, 4096);
    EXPECT_EQ(status->bufferFull.load(), 1);
    // (The logger's queue may drop some of a burst this dense; the line is there.)
    const std::vector<qxtest::LogEntry> lines = drain();
    EXPECT_GE(count(lines, "MPX Output buffer full, output stream overwritten"), 1);
}

// With no card nothing reads the ring, and every block overwrites for as long
// as that lasts: the log says so once, then once a minute with the count.
TEST_F(RingTest, AnOverrunThatLastsIsLoggedOnceThenOnceAMinute) {
    ring->setSupervisionEnabled(false);
    Timestamp ts = 0;
    for (int i = 0; i < 93; ++i, ts += 4096) write(ts, 4096);
    // A block a second, each overwriting, for 150 seconds.
    for (int second = 0; second < 150; ++second, ts += 4096) {
        write(ts, 4096);
        clock.advanceSeconds(1.0);
    }
    std::vector<std::string> overwrites;
    for (const qxtest::LogEntry& l : drain()) {
        if (l.text.rfind("MPX Output buffer full", 0) == 0) overwrites.push_back(l.text);
    }
    EXPECT_EQ(overwrites, (std::vector<std::string>{
                              "MPX Output buffer full, output stream overwritten",
                              "MPX Output buffer full, output stream overwritten (59 repeats left out)",
                              "MPX Output buffer full, output stream overwritten (59 repeats left out)",
                          }));
}

TEST_F(RingTest, FillStatisticsEvery8192Blocks) {
    ring->setSupervisionEnabled(false);
    Timestamp ts = 0;
    for (int block = 1; block <= 16384; ++block, ++ts) {
        aimFill(kLen / 2, 1);
        write(ts, 1);
        if (block == 8191) {
            config.logger.log(QuendrixLogger::kInfo, "-- 8191 --");
        }
    }
    const std::vector<qxtest::LogEntry> lines = drain();
    std::vector<std::string> seen;
    for (const qxtest::LogEntry& l : lines) {
        if (l.text.rfind("Buffer filling", 0) == 0 || l.text == "-- 8191 --") seen.push_back(l.text);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "-- 8191 --");
    EXPECT_EQ(seen[1], "Buffer filling: 50.000000");
    EXPECT_EQ(seen[2], "Buffer filling: 50.000000");
}

TEST_F(RingTest, SupervisionBandsAndReset) {
    Timestamp ts = 0;
    auto writeWithFill = [&](std::uint32_t fill) {
        aimFill(fill, 1);
        write(ts++, 1);
    };
    // Entry: strictly above 75 % or (low-level flag on) strictly below 25 %.
    const struct {
        std::uint32_t fill;
        bool enters;
        bool lowFlag;
    } entry[] = {
        {288'001, true, true}, {288'000, false, true}, {95'999, true, true},
        {96'000, false, true}, {95'999, false, false}, {192'000, false, true},
    };
    for (const auto& c : entry) {
        config.settings.lowFillSupervision.store(c.lowFlag);
        writeWithFill(c.fill);
        EXPECT_EQ(ring->outOfRange(), c.enters) << c.fill;
        if (ring->outOfRange()) writeWithFill(192'000);  // back into the band
        ASSERT_FALSE(ring->outOfRange());
    }
    config.settings.lowFillSupervision.store(true);

    // Exit: only strictly between 30 % and 70 %.
    const struct {
        std::uint32_t fill;
        bool ends;
    } exits[] = {{268'799, true}, {268'800, false}, {115'201, true}, {115'200, false}};
    for (const auto& c : exits) {
        writeWithFill(300'000);
        ASSERT_TRUE(ring->outOfRange());
        writeWithFill(c.fill);
        EXPECT_EQ(ring->outOfRange(), !c.ends) << c.fill;
        writeWithFill(192'000);
    }

    // Reset after more than time-out + delay (10 + 1 s) outside the band.
    writeWithFill(350'000);
    ASSERT_TRUE(ring->outOfRange());
    clock.advanceSeconds(11);
    writeWithFill(350'000);
    EXPECT_TRUE(status->outOfRange.empty());
    EXPECT_FALSE(ring->readMoveRequested());
    clock.set(clock.nanoseconds() + 1);
    writeWithFill(350'000);
    ASSERT_EQ(status->outOfRange.size(), 1u);
    EXPECT_FLOAT_EQ(status->outOfRange[0].first, 350'000.0f / 192'000.0f * 1000.0f);
    EXPECT_FLOAT_EQ(status->outOfRange[0].second, 2000.0f);
    EXPECT_TRUE(ring->readMoveRequested());
    EXPECT_EQ(ring->readMoveTarget(), (ring->writePos() + kLen / 2) % kLen);
    EXPECT_FALSE(ring->outOfRange());

    // While the reader has not followed, no further reset.
    writeWithFill(350'000);
    clock.advanceSeconds(20);
    writeWithFill(350'000);
    EXPECT_EQ(status->outOfRange.size(), 1u);

    // With supervision off nothing is watched at all.
    ring->clearReadMoveRequest();
    writeWithFill(192'000);
    ring->setSupervisionEnabled(false);
    const int before = static_cast<int>(status->outOfRange.size());
    writeWithFill(345'600);
    writeWithFill(19'200);
    EXPECT_FALSE(ring->outOfRange());
    EXPECT_EQ(static_cast<int>(status->outOfRange.size()), before);

    const std::vector<qxtest::LogEntry> lines = drain();
    EXPECT_EQ(count(lines, "Buffer out of range (91.15% / 1823ms full) - resetting"), 1);
    EXPECT_GE(count(lines, "Buffer ok again: "), 2);
    EXPECT_GE(count(lines, "Buffer level not optimal: "), 2);
}

TEST_F(RingTest, ClearSlotsKeepsThePositions) {
    write(1000, 500);
    const std::uint32_t w = ring->writePos();
    ring->clearSlots();
    EXPECT_EQ(ring->writePos(), w);
    for (std::uint32_t i = 1000; i < 1500; ++i) ASSERT_TRUE(ring->slot(i).empty());
}

// The receiver's stop clears the slots while the sound card's callback goes on
// reading: the two meet in the slots through their atomics only (a data race
// here is what ThreadSanitizer reports).
TEST_F(RingTest, ClearSlotsWhileTheCallbackReads) {
    ring->setSupervisionEnabled(false);
    Timestamp start = 0;
    ring->read(nullptr, 0, start);  // the reader notes the delay before the writer starts
    for (Timestamp ts = 0; ts < 200'000; ts += 4000) write(ts, 4000);
    std::atomic<bool> running{true};
    std::atomic<int> reads{0};
    std::thread callback([&] {
        std::vector<float> block(256);
        Timestamp first = 0;
        while (running.load()) {
            ring->read(block.data(), 256, first);
            reads.fetch_add(1);
        }
    });
    while (reads.load() < 10) std::this_thread::yield();
    ring->clearSlots();
    const int after = reads.load();
    while (reads.load() < after + 10) std::this_thread::yield();
    running.store(false);
    callback.join();
    for (std::uint32_t i = 0; i < 200'000; ++i) ASSERT_TRUE(ring->slot(i).empty()) << i;
}

// One writer and one reader on their own threads: every sample arrives once,
// in order, with its value.
TEST_F(RingTest, OneWriterOneReader) {
    ring->setSupervisionEnabled(false);
    constexpr int kBlocks = 3000;
    constexpr std::uint32_t kBlock = 1000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> composite(kBlock), phase(kBlock, 0.5f);
        for (int b = 0; b < kBlocks; ++b) {
            // Keep clear of the reader: an overrun would lose samples.
            while (ring->fill() > kLen / 2) std::this_thread::yield();
            const Timestamp ts = std::uint64_t{kBlock} * static_cast<std::uint64_t>(b);
            for (std::uint32_t i = 0; i < kBlock; ++i) composite[i] = static_cast<float>((ts + i) % 65536);
            ring->write(ts, composite.data(), phase.data(), kBlock);
        }
        done = true;
    });
    std::int64_t expected = 0;
    bool inOrder = true;
    while (expected < static_cast<std::int64_t>(kBlocks) * kBlock && inOrder) {
        const std::uint32_t available = ring->fill();
        if (available == 0) {
            if (done.load() && ring->fill() == 0) break;
            std::this_thread::yield();
            continue;
        }
        std::uint32_t position = ring->readPos();
        for (std::uint32_t i = 0; i < available; ++i) {
            MpxOutputSlot& s = ring->slot(position);
            const std::int64_t ts = s.timestamp();
            if (ts != expected || s.composite() != static_cast<float>(ts % 65536)) {
                inOrder = false;
                break;
            }
            s.clear();
            ++expected;
            if (++position == kLen) position = 0;
        }
        ring->publishReadPos(position);
    }
    writer.join();
    EXPECT_TRUE(inOrder) << "at " << expected;
    EXPECT_EQ(expected, static_cast<std::int64_t>(kBlocks) * kBlock);
}

}  // namespace
