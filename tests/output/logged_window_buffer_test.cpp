// The lines the outputs and modulators log about their rings: a short read,
// an overrun and a refused frame, each under the ring's name and at most once
// a second. What the ring itself copies and keeps is held in tests/dsp.

#include "output/logged_window_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"

namespace {

using ::testing::ElementsAre;

// One row writes `buffered` samples, asks for `count` and slides by `slide`. `log` holds the exact
// lines expected, so an empty list demands silence.
struct ReadCase {
    std::uint32_t buffered, count, slide;
    std::vector<std::string> log;
};

// Each row gets a fresh log and ring, so neither leftover samples nor the once-a-second limit
// carries over from the row before.
TEST(LoggedWindowBuffer, AShortReadIsLoggedWithWhatWasAskedReadAndSlid) {
    const ReadCase cases[] = {
        {0, 4, 4, {"Buffer empty, but 4 samples requested @ MPXD.inputBuffer (reading 0 instead, sliding size 4)"}},
        {3500, 4096, 3072,
         {"Buffer empty, but 4096 samples requested @ MPXD.inputBuffer (reading 3500 instead, sliding size 3072)"}},
        {10, 4, 8, {}},
        {5, 0, 0, {}},  // nothing asked, nothing said
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.count);
        qxtest::CapturedLog log{QuendrixLogger::Delivery::kInPlace};
        auto ring = std::make_unique<LoggedWindowBuffer<192000>>("MPXD.inputBuffer", log.logger);
        // The first row has nothing buffered: the vector is empty and the write must return 0.
        const std::vector<float> in(c.buffered, 0.5f);
        ASSERT_EQ(ring->write(in.data(), c.buffered), c.buffered);
        std::vector<float> out(c.count);
        // A short read returns what there was, 3500 of 4096. With 10 buffered and 4 asked it
        // returns 4, and sliding by 8 stays within the 10, so no line follows.
        EXPECT_EQ(ring->read(out.data(), c.count, c.slide), std::min(c.buffered, c.count));
        EXPECT_EQ(log.drainTexts(), c.log);
    }
}

TEST(LoggedWindowBuffer, AnOverrunIsLoggedWithWhatWasStored) {
    qxtest::CapturedLog log{QuendrixLogger::Delivery::kInPlace};
    auto ring = std::make_unique<LoggedWindowBuffer<192000>>("MPXD.leftReconstructionBuffer", log.logger);
    const std::vector<float> in(192000 - 150 + 200, 0.5f);
    // All 192000 slots are usable: after 191850 samples exactly 150 are free, so the write of 200
    // below is cut to 150 instead of refused.
    ASSERT_EQ(ring->write(in.data(), 192000 - 150), 192000u - 150);  // fits: nothing said
    EXPECT_EQ(ring->write(in.data(), 200), 150u);
    EXPECT_THAT(log.drainTexts(),
                ElementsAre("Buffer too full: cannot write 200 samples @ MPXD.leftReconstructionBuffer (writing 150)"));
}

TEST(LoggedWindowBuffer, ARefusedFrameIsLoggedAndAFrameThatIsNoneIsNot) {
    qxtest::CapturedLog log{QuendrixLogger::Delivery::kInPlace};
    LoggedWindowBuffer<1024> tone("GeneratedToneBuffer", log.logger);
    const std::vector<float> frame(1024, 0.25f);
    // The first frame spans all 1024 slots. The next starts 512 further on and would end at 1536;
    // with nothing read in between it is refused whole, not cut short like a plain write.
    EXPECT_EQ(tone.overlapWrite(frame.data(), 1024, 512), FrameWrite::kAdded);
    EXPECT_EQ(tone.overlapWrite(frame.data(), 1024, 512), FrameWrite::kNoRoom);
    EXPECT_EQ(tone.overlapWrite(frame.data(), 256, 512), FrameWrite::kNotAFrame);
    EXPECT_THAT(log.drainTexts(),
                ElementsAre("Buffer too full: cannot write 1024 samples in sliding window @ GeneratedToneBuffer"));
}

TEST(LoggedWindowBuffer, AFivePlaneShortReadIsOneLine) {
    qxtest::CapturedLog log{QuendrixLogger::Delivery::kInPlace};
    auto buffer = std::make_unique<LoggedWindowBuffer<16384, kSamplePlaneCount>>(
        "MPXModulator.mpxAudioFrameInputBuffer", log.logger);
    constexpr std::size_t kStride = 40;
    // The planes lie 40 samples apart, which leaves room for the 5 asked of each plane below.
    std::vector<float> block(kSamplePlaneCount * kStride, 1.0f);
    // Counts are per plane: 3 samples in every plane return 3, not the total, and the short read's
    // line gives its numbers the same way.
    ASSERT_EQ(buffer->write(block.data(), kStride, 3), 3u);
    EXPECT_EQ(buffer->read(block.data(), kStride, 5, 5), 3u);
    EXPECT_THAT(log.drainTexts(),
                ElementsAre("Buffer empty, but 5 samples requested @ MPXModulator.mpxAudioFrameInputBuffer (reading 3 "
                            "instead, sliding size 5)"));
}

// A side that runs short or over does so with every block: 1.5 s of a block
// a millisecond leave each text once a second, the first one included.
TEST(LoggedWindowBuffer, ShortReadsAndOverrunsWithEveryBlockLeaveALineASecondEach) {
    qxtest::CapturedLog log{QuendrixLogger::Delivery::kInPlace};
    auto ring = std::make_unique<LoggedWindowBuffer<4096>>("MPXD.inputBuffer", log.logger);
    std::vector<float> block(3072, 0.5f);
    const auto begin = std::chrono::steady_clock::now();
    int blocks = 0;
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(1500)) {
        // Each round starts with an empty ring: 3072 samples and then 1024 fill the 4096 slots,
        // and the two reads take 3072 and 1024. The ring is empty again, so every round gives the
        // same two texts.
        ring->write(block.data(), 3072);
        ring->write(block.data(), 3072);  // 2048 of them fit
        ring->read(block.data(), 3072, 3072);
        ring->read(block.data(), 3072, 3072);  // 1024 left: short
        ++blocks;
        // Wake times count from `begin`, so a round that runs late is made up by the next ones
        // instead of lowering the number of blocks.
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(blocks));
    }
    int full = 0, empty = 0, noted = 0;
    for (const std::string& text : log.drainTexts()) {
        // Matching only the start lets a line count with or without the note on repeats at its
        // end.
        full += text.rfind("Buffer too full: cannot write 3072 samples @ MPXD.inputBuffer (writing 1024)", 0) == 0;
        empty += text.rfind("Buffer empty, but 3072 samples requested @ MPXD.inputBuffer", 0) == 0;
        noted += text.find(" repeats left out)") != std::string::npos;
    }
    EXPECT_GE(blocks, 1000);
    EXPECT_GE(full, 2);
    // Lines are due at about 0 and 1 s; a third is allowed because a stalled machine can stretch
    // the last round past 2 s.
    EXPECT_LE(full, 3);
    EXPECT_GE(empty, 2);
    EXPECT_LE(empty, 3);
    // The first line of each text has no repeats to report; the second one does, which makes one
    // note for each of the two texts.
    EXPECT_GE(noted, 2);
}

}  // namespace
