#include "dsp/sliding_window_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <numeric>
#include <thread>
#include <vector>

#include "common/log_capture.h"

struct SlidingWindowBufferTestAccess {
    template <typename Buffer>
    static void placeAt(Buffer& buffer, std::uint64_t position) {
        buffer.readPosition_.store(position);
        buffer.writePosition_.store(position);
    }
    template <typename Buffer>
    static float sample(const Buffer& buffer, int plane, std::uint32_t index) {
        return buffer.samples_[plane][index];
    }
};

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Access = SlidingWindowBufferTestAccess;

std::vector<float> ramp(std::uint32_t n, float first = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Reads of a 192,000-sample ring holding `buffered` samples: what comes back,
// how far the read position moves and what is logged.
struct ReadCase {
    std::uint32_t buffered, count, slide;
    std::uint32_t returned, advanced;
    bool logs;
};

class SampleRingRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SampleRingRead, CopiesWhatIsThereZeroFillsTheRestAndSlidesNoFurtherThanItCopied) {
    const ReadCase c = GetParam();
    qxtest::CapturedLog log;
    auto ring = std::make_unique<SampleRing<192000>>("MPXD.inputBuffer", log.logger);
    const std::vector<float> in = ramp(c.buffered);
    ASSERT_EQ(ring->write(in.data(), c.buffered), c.buffered);

    std::vector<float> out(c.count + 1, -7.0f);
    EXPECT_EQ(ring->read(out.data(), c.count, c.slide), c.returned);
    EXPECT_EQ(ring->readPosition(), c.advanced);
    EXPECT_EQ(ring->available(), c.buffered - c.advanced);
    for (std::uint32_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(out[i], i < c.returned ? in[i] : 0.0f) << "sample " << i;
    }
    EXPECT_EQ(out[c.count], -7.0f) << "nothing is written past the window";

    const auto texts = log.drainTexts();
    if (c.logs) {
        EXPECT_THAT(texts, ElementsAre(fmt::format(
                               "Buffer empty, but {} samples requested @ MPXD.inputBuffer (reading {} instead, sliding size {})",
                               c.count, c.returned, c.slide)));
    } else {
        EXPECT_THAT(texts, ElementsAre());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SampleRingRead,
                         ::testing::Values(ReadCase{0, 4, 4, 0, 0, true},                // empty: silence, no move
                                           ReadCase{3, 5, 2, 3, 2, true},                // short window, slide 2
                                           ReadCase{10, 4, 8, 4, 4, false},              // slide capped by the copy
                                           ReadCase{1000, 3072, 3072, 1000, 1000, true},  // monitoring underrun
                                           ReadCase{5000, 4096, 3072, 4096, 3072, false},
                                           ReadCase{3500, 4096, 3072, 3500, 3072, true},
                                           ReadCase{2000, 4096, 3072, 2000, 2000, true},
                                           ReadCase{5, 0, 0, 0, 0, false}));  // nothing asked, nothing done

struct WriteCase {
    std::uint32_t capacityFree, count, stored;
};

class SampleRingWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SampleRingWrite, StoresWhatFitsDropsTheRestAndSaysSo) {
    const WriteCase c = GetParam();
    qxtest::CapturedLog log;
    auto ring = std::make_unique<SampleRing<192000>>("MPXD.leftReconstructionBuffer", log.logger);
    std::vector<float> filler(192000 - c.capacityFree, 0.5f);
    ring->write(filler.data(), static_cast<std::uint32_t>(filler.size()));

    const std::vector<float> in = ramp(c.count);
    EXPECT_EQ(ring->write(in.data(), c.count), c.stored);
    EXPECT_EQ(ring->available(), filler.size() + c.stored);

    // What went in comes out behind the filler, and only that.
    std::vector<float> out(192000);
    ring->read(out.data(), static_cast<std::uint32_t>(filler.size()), static_cast<std::uint32_t>(filler.size()));
    out.assign(c.stored, 0.0f);
    if (c.stored > 0) ring->read(out.data(), c.stored, c.stored);
    EXPECT_THAT(out, ElementsAreArray(in.begin(), in.begin() + c.stored));

    const auto texts = log.drainTexts();
    if (c.stored < c.count) {
        EXPECT_THAT(texts, ElementsAre(fmt::format(
                               "Buffer too full: cannot write {} samples @ MPXD.leftReconstructionBuffer (writing {})",
                               c.count, c.stored)));
    } else {
        EXPECT_THAT(texts, ElementsAre());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SampleRingWrite,
                         ::testing::Values(WriteCase{150, 200, 150},  // overrun drops the excess
                                           WriteCase{6, 10, 6},
                                           WriteCase{0, 10, 0},       // a full ring takes nothing
                                           WriteCase{1000, 1000, 1000},
                                           WriteCase{10, 0, 0}));

TEST(SampleRing, WindowsAcrossTheEndOfTheArrayComeOutInStreamOrder) {
    qxtest::CapturedLog log;
    SampleRing<16> ring("Test.ring", log.logger);
    std::vector<float> out(16);
    const auto first = ramp(12);
    ring.write(first.data(), 12);
    ring.read(out.data(), 12, 12);
    const auto second = ramp(8, 100.0f);  // stored at indices 12..15 and 0..3
    EXPECT_EQ(ring.write(second.data(), 8), 8u);
    out.assign(8, 0.0f);
    EXPECT_EQ(ring.read(out.data(), 8, 8), 8u);
    EXPECT_THAT(out, ElementsAreArray(second));
    EXPECT_THAT(log.drainTexts(), ElementsAre());
}

TEST(SampleRing, PositionsPastTheThirtyTwoBitWrapKeepTheStreamInOrder) {
    qxtest::CapturedLog log;
    auto ring = std::make_unique<SampleRing<192000>>("MPXD.rightReconstructionBuffer", log.logger);
    const std::uint64_t start = (std::uint64_t{1} << 32) - 100;
    Access::placeAt(*ring, start);
    const auto in = ramp(300);
    ASSERT_EQ(ring->write(in.data(), 300), 300u);
    std::vector<float> out(300);
    ASSERT_EQ(ring->read(out.data(), 300, 300), 300u);
    EXPECT_THAT(out, ElementsAreArray(in));
    EXPECT_EQ(ring->readPosition(), start + 300);
    // The index is the full 64-bit position modulo the capacity.
    EXPECT_EQ(Access::sample(*ring, 0, static_cast<std::uint32_t>(start % 192000)), 1.0f);

    Access::placeAt(*ring, 400000);
    const float marker = 42.0f;
    ring->write(&marker, 1);
    EXPECT_EQ(Access::sample(*ring, 0, 16000), marker);
    EXPECT_THAT(log.drainTexts(), ElementsAre());
}

TEST(SlidingWindowBuffer, OverlapAddSumsFramesAtTheirOffsetsAndKeepsTheTailUnreadable) {
    qxtest::CapturedLog log;
    SlidingWindowBuffer<16> small("Test.small", log.logger);
    const float ones[4] = {1, 1, 1, 1};
    small.overlapWrite(ones, 4, 2);
    EXPECT_EQ(small.writePosition(), 2u);
    small.overlapWrite(ones, 4, 2);
    float out[4] = {};
    EXPECT_EQ(small.read(out, 4, 4), 4u);
    EXPECT_THAT(out, ElementsAre(1, 1, 2, 2));

    // Two 1024-sample frames advancing 512 on an empty 16,384-sample buffer.
    auto big = std::make_unique<SlidingWindowBuffer<16384>>("MPXModulator.mpxOutputBuffer", log.logger);
    const auto frame1 = ramp(1024, 1.0f);
    const auto frame2 = ramp(1024, 10000.0f);
    big->overlapWrite(frame1.data(), 1024, 512);
    big->overlapWrite(frame2.data(), 1024, 512);
    EXPECT_EQ(big->available(), 1024u);
    std::vector<float> got(1536, -1.0f);
    EXPECT_EQ(big->read(got.data(), 1024, 1024), 1024u);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(got[i], frame1[i]) << i;
    for (int i = 512; i < 1024; ++i) ASSERT_EQ(got[i], frame1[i] + frame2[i - 512]) << i;
    // Frame 2's second half is still pending at 1024..1535.
    for (std::uint32_t i = 1024; i < 1536; ++i) ASSERT_EQ(Access::sample(*big, 0, i), frame2[i - 512]) << i;
    EXPECT_THAT(log.drainTexts(), ElementsAre());
}

TEST(SlidingWindowBuffer, OverlapAddNeedsRoomForTheWholeFrame) {
    qxtest::CapturedLog log;
    SlidingWindowBuffer<1024> tone("GeneratedToneBuffer", log.logger);
    const auto frame = ramp(1024);
    tone.overlapWrite(frame.data(), 1024, 512);  // empty buffer: accepted
    tone.overlapWrite(frame.data(), 1024, 512);  // 512 unread + 1024 > 1024: refused
    EXPECT_EQ(tone.writePosition(), 512u);
    std::vector<float> out(512);
    tone.read(out.data(), 512, 512);
    tone.overlapWrite(frame.data(), 1024, 512);  // read = write again: accepted
    EXPECT_EQ(tone.writePosition(), 1024u);

    // (write - read) + count == capacity is accepted, one more is not.
    SlidingWindowBuffer<16> edge("Test.edge", log.logger);
    const float eight[8] = {};
    edge.write(eight, 8);
    edge.overlapWrite(eight, 8, 4);
    EXPECT_EQ(edge.writePosition(), 12u);
    edge.overlapWrite(eight, 8, 4);  // 12 + 8 > 16
    EXPECT_EQ(edge.writePosition(), 12u);

    EXPECT_THAT(log.drainTexts(),
                ElementsAre("Buffer too full: cannot write 1024 samples in sliding window @ GeneratedToneBuffer",
                            "Buffer too full: cannot write 8 samples in sliding window @ Test.edge"));
}

TEST(SlidingWindowBuffer, ResetEmptiesWithoutClearingSoTheNextFrameAddsOntoOldSamples) {
    qxtest::CapturedLog log;
    SlidingWindowBuffer<16> buffer("Test.reset", log.logger);
    const float twos[4] = {2, 2, 2, 2};
    buffer.overlapWrite(twos, 4, 2);  // storage 0..3 = 2
    buffer.reset();
    EXPECT_EQ(buffer.available(), 0u);
    EXPECT_EQ(buffer.writePosition(), 0u);
    const float ones[4] = {1, 1, 1, 1};
    buffer.overlapWrite(ones, 4, 2);  // head adds onto the 2s left at 0..1
    float out[2] = {};
    buffer.read(out, 2, 2);
    EXPECT_THAT(out, ElementsAre(3, 3));
}

TEST(SlidingWindowBuffer, FivePlaneShortReadZeroFillsEveryPlaneUpToTheCountOnly) {
    qxtest::CapturedLog log;
    auto buffer = std::make_unique<SlidingWindowBuffer<16384, kSamplePlaneCount>>(
        "MPXModulator.mpxAudioFrameInputBuffer", log.logger);
    constexpr std::size_t kStride = 40;  // a plane stride other than the buffer's own
    std::vector<float> block(kSamplePlaneCount * kStride, 0.0f);
    for (int p = 0; p < kSamplePlaneCount; ++p) {
        for (int i = 0; i < 3; ++i) block[p * kStride + i] = static_cast<float>(10 * p + i + 1);
    }
    ASSERT_EQ(buffer->write(block.data(), kStride, 3), 3u);

    std::fill(block.begin(), block.end(), 7.0f);
    EXPECT_EQ(buffer->read(block.data(), kStride, 5, 5), 3u);
    for (int p = 0; p < kSamplePlaneCount; ++p) {
        const float* plane = block.data() + p * kStride;
        EXPECT_THAT(std::vector<float>(plane, plane + 6),
                    ElementsAre(10 * p + 1, 10 * p + 2, 10 * p + 3, 0, 0, 7))
            << "plane " << p;
    }
    EXPECT_THAT(log.drainTexts(),
                ElementsAre("Buffer empty, but 5 samples requested @ MPXModulator.mpxAudioFrameInputBuffer (reading 3 "
                            "instead, sliding size 5)"));
}

// A side that runs short or over does so with every block: 1.5 s of a block
// a millisecond leave each text once a second, the first one included.
TEST(SampleRing, ShortReadsAndOverrunsWithEveryBlockLeaveALineASecondEach) {
    qxtest::CapturedLog log;
    auto ring = std::make_unique<SampleRing<4096>>("MPXD.inputBuffer", log.logger);
    std::vector<float> block(3072, 0.5f);
    const auto begin = std::chrono::steady_clock::now();
    int blocks = 0;
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(1500)) {
        ring->write(block.data(), 3072);
        ring->write(block.data(), 3072);  // 2048 of them fit
        ring->read(block.data(), 3072, 3072);
        ring->read(block.data(), 3072, 3072);  // 1024 left: short
        ++blocks;
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(blocks));
    }
    int full = 0, empty = 0, noted = 0;
    for (const std::string& text : log.drainTexts()) {
        full += text.rfind("Buffer too full: cannot write 3072 samples @ MPXD.inputBuffer (writing 1024)", 0) == 0;
        empty += text.rfind("Buffer empty, but 3072 samples requested @ MPXD.inputBuffer", 0) == 0;
        noted += text.find(" repeats left out)") != std::string::npos;
    }
    EXPECT_GE(blocks, 1000);
    EXPECT_GE(full, 2);
    EXPECT_LE(full, 3);
    EXPECT_GE(empty, 2);
    EXPECT_LE(empty, 3);
    EXPECT_GE(noted, 2);
}

TEST(SlidingWindowBuffer, DebugNamesAreComponentPointBuffer) {
    EXPECT_EQ(bufferName("MPXModulator", "pilot19Buffer"), "MPXModulator.pilot19Buffer");
}

// One writer and one reader on their own threads, sharing only the positions:
// every sample arrives once, in order. Run under ThreadSanitizer too.
TEST(SampleRing, WriterAndReaderThreadsHandOverEverySampleInOrder) {
    QuendrixLogger::Logger quiet;  // never enabled: shortages are expected here
    SampleRing<4096> ring("Test.stress", quiet);
    constexpr std::uint32_t kTotal = 1'000'000;

    std::thread writer([&] {
        float block[700];
        std::uint32_t next = 0;
        while (next < kTotal) {
            const std::uint32_t n = std::min<std::uint32_t>(1 + next % 700, kTotal - next);
            for (std::uint32_t i = 0; i < n; ++i) block[i] = static_cast<float>((next + i) % 16'000'000);
            next += ring.write(block, n);
        }
    });
    std::uint32_t received = 0;
    bool inOrder = true;
    float block[1000];
    while (received < kTotal && inOrder) {
        const std::uint32_t want = 1 + received % 1000;
        const std::uint32_t got = ring.read(block, want, want);
        for (std::uint32_t i = 0; i < got; ++i) {
            if (block[i] != static_cast<float>((received + i) % 16'000'000)) inOrder = false;
        }
        received += got;
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, kTotal);
}

}  // namespace
