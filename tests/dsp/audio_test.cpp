// The block processors' common base: construction values, the geometry rule,
// the binding of a shared work area and the history ring's wrap.

#include "dsp/audio.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// Checks the common base that the block processors build on: it sets fields directly, calls one
// method and compares the resulting fields with worked numbers. Probe republishes four running
// words under its own name so that a test can set and read them, while tests that don't need those
// words use Audio itself. The geometry calls replace the sizes, whereas reset clears running state
// only. The last test shrinks the history ring to six floats so that its wrap can be followed by
// eye.
struct Probe : Audio {
    using Audio::frameCount;
    using Audio::framePending;
    using Audio::framePosition;
    using Audio::frameStarted;
};

TEST(Audio, ConstructionValuesAndGeometryRule) {
    Probe audio;
    EXPECT_EQ(audio.bufferLength, 14'272);
    EXPECT_EQ(audio.spanLength, 12'288);
    EXPECT_EQ(audio.historyLength, 14'336);
    EXPECT_EQ(audio.fftOrder, 13);
    EXPECT_EQ(audio.fftSize, 8192);
    EXPECT_EQ(audio.hopSize, 1024);
    EXPECT_EQ(audio.fftMask, 8191);
    EXPECT_EQ(audio.binCount, 4096);
    EXPECT_EQ(audio.binMask, 4095);
    EXPECT_EQ(audio.historyCapacity, 14'338);
    EXPECT_EQ(audio.historyLast, 14'337);
    EXPECT_EQ(audio.historyWrite, 0);
    EXPECT_EQ(audio.fftWorkArea, nullptr);
    EXPECT_EQ(audio.scratchA, nullptr);

    // The rule at order 13 gives the construction values, but for the
    // buffer length, which starts short of 2 x 8192.
    audio.historyWrite = 77;
    // With N = 8192 the rule gives a buffer of 2N, a history of 7N/4 = 14,336 and a span of 3N/2 =
    // 12,288. The 77 planted above shows that the write index returns to 0 along with the new
    // sizes.
    audio.setGeometry(13);
    EXPECT_EQ(audio.bufferLength, 16'384);
    EXPECT_EQ(audio.historyLength, 14'336);
    EXPECT_EQ(audio.spanLength, 12'288);
    EXPECT_EQ(audio.historyWrite, 0);

    // Order 10 tells the ratios apart from fixed numbers: N = 1024 gives a hop of N/8 and N/2
    // bins. The ring holds two floats more than the history length, 1792 + 2, and its last index
    // is one below that capacity.
    audio.setGeometry(10);
    EXPECT_EQ(audio.fftSize, 1024);
    EXPECT_EQ(audio.fftMask, 1023);
    EXPECT_EQ(audio.binCount, 512);
    EXPECT_EQ(audio.binMask, 511);
    EXPECT_EQ(audio.hopSize, 128);
    EXPECT_EQ(audio.bufferLength, 2048);
    EXPECT_EQ(audio.historyLength, 1792);
    EXPECT_EQ(audio.historyCapacity, 1794);
    EXPECT_EQ(audio.historyLast, 1793);
    EXPECT_EQ(audio.spanLength, 1536);
}

TEST(Audio, ResetClearsOnlyTheRunningWords) {
    Probe audio;
    audio.sampleRate = 192'000.0f;
    audio.setGeometry(11);
    int work = 0;
    audio.setFftWorkArea({nullptr, &work});
    audio.frameStarted = true;
    audio.framePosition = 5;
    audio.frameCount = 6;
    audio.framePending = 7;
    audio.reset();
    EXPECT_FALSE(audio.frameStarted);
    EXPECT_EQ(audio.framePosition + audio.frameCount + audio.framePending, 0);
    EXPECT_EQ(audio.fftOrder, 11);
    EXPECT_EQ(audio.fftSize, 2048);
    EXPECT_EQ(audio.binCount, 1024);
    EXPECT_EQ(audio.sampleRate, 192'000.0f);
    EXPECT_EQ(audio.fftWorkArea, &work);
}

TEST(Audio, WorkAreaBindsThreeScratchRegions) {
    Audio audio;
    std::vector<std::byte> scratch(1'052'800);
    int fftBuffer = 0;
    audio.setFftWorkArea({scratch.data(), &fftBuffer});
    EXPECT_EQ(audio.scratchArea, scratch.data());
    // The second and third regions start at fixed byte offsets, 262,208 bytes apart, and the same
    // distance separates the third from the end of the 1,052,800 bytes.
    EXPECT_EQ(reinterpret_cast<std::byte*>(audio.scratchA), scratch.data() + 528'384);
    EXPECT_EQ(reinterpret_cast<std::byte*>(audio.scratchB), scratch.data() + 790'592);
    EXPECT_EQ(audio.fftWorkArea, &fftBuffer);

    // A null scratch base must give null regions, not the bare offsets turned into pointers. The
    // transform area is bound independently of it.
    audio.setFftWorkArea({nullptr, &fftBuffer});
    EXPECT_EQ(audio.scratchArea, nullptr);
    EXPECT_EQ(audio.scratchA, nullptr);
    EXPECT_EQ(audio.scratchB, nullptr);
    EXPECT_EQ(audio.fftWorkArea, &fftBuffer);

    audio.setFftWorkArea({});
    EXPECT_EQ(audio.fftWorkArea, nullptr);
}

TEST(Audio, ProcessAppendsABlockAndWrapsAtCapacity) {
    Audio audio;
    audio.historyLength = 4;
    audio.historyCapacity = 6;
    std::vector<float> ring(6, -1.0f);
    const std::vector<float> block{1.0f, 2.0f, 3.0f, 4.0f};
    audio.input = block.data();
    audio.history = ring.data();
    audio.historyWrite = 5;  // capacity - 1: one sample at the end, then index 0
    // Sample 1 lands in slot 5, samples 2 to 4 in slots 0 to 2, and the write index stops at 3.
    // Slots 3 and 4 keep their -1 filler.
    audio.process();
    EXPECT_EQ(ring, (std::vector<float>{2.0f, 3.0f, 4.0f, -1.0f, -1.0f, 1.0f}));
    EXPECT_EQ(audio.historyWrite, 3);

    audio.historyLength = 0;
    audio.process();
    EXPECT_EQ(audio.historyWrite, 3);
}

}  // namespace
