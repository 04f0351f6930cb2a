#include "codec/decoded_sample_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "codec/support/decoder_values.h"

namespace {

using codectest::kStride;

DecodedChunk chunkAt(Timestamp t, std::uint32_t count) {
    DecodedChunk c;
    c.timestamp = t;
    c.sampleCount = count;
    c.endTimestamp = static_cast<std::uint32_t>(t + count);
    return c;
}

// Source planes whose sample i of plane p is p * 100000 + i + offset.
std::vector<float> numberedPlanes(std::uint32_t count, float offset = 0) {
    std::vector<float> planes(kStride * kDecodedPlaneCount);
    for (int p = 0; p < kDecodedPlaneCount; ++p) {
        for (std::uint32_t i = 0; i < count; ++i) planes[p * kStride + i] = static_cast<float>(p * 100000 + i) + offset;
    }
    return planes;
}

TEST(DecodedSampleRing, ChunkAcrossTheRingEndComesOutContiguous) {
    auto ring = std::make_unique<DecodedSampleRing>();
    const auto source = numberedPlanes(2040);
    ring->writePlanes(1'727'000, ConstPlaneSet(source.data(), kStride), 2040);
    // 1000 samples at the end of each plane, 1040 at its start.
    EXPECT_EQ(ring->planes().plane(2)[1'727'999], 200999.0f);
    EXPECT_EQ(ring->planes().plane(2)[0], 201000.0f);
    EXPECT_EQ(ring->planes().plane(4)[1039], 402039.0f);
    ASSERT_TRUE(ring->pushChunk(chunkAt(1'727'000, 2040)));

    std::vector<float> out(kStride * kDecodedPlaneCount, -1.0f);
    auto chunk = ring->popEarliest(PlaneSet{out.data(), kStride}, 4096);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->timestamp, 1'727'000u);
    for (int p = 0; p < kDecodedPlaneCount; ++p) {
        for (std::uint32_t i = 0; i < 2040; ++i) ASSERT_EQ(out[p * kStride + i], source[p * kStride + i]);
        EXPECT_EQ(out[p * kStride + 2040], -1.0f);
    }
}

TEST(DecodedSampleRing, ChunksComeOutEarliestFirstAcrossTheWrap) {
    auto ring = std::make_unique<DecodedSampleRing>();
    std::vector<float> out(kStride * kDecodedPlaneCount);
    const PlaneSet dst{out.data(), kStride};
    EXPECT_FALSE(ring->peekEarliest());
    EXPECT_FALSE(ring->popEarliest(dst, 4096));
    for (Timestamp t : {6120u, 2040u, 4080u}) ring->pushChunk(chunkAt(t, 2040));
    for (Timestamp t : {2040u, 4080u, 6120u}) {
        EXPECT_EQ(ring->peekEarliest(), t);
        EXPECT_EQ(ring->popEarliest(dst, 4096)->timestamp, t);
    }
    ring->pushChunk(chunkAt(744, 2040));
    ring->pushChunk(chunkAt(4'294'966'000u, 2040));
    EXPECT_EQ(ring->popEarliest(dst, 4096)->timestamp, 4'294'966'000u);
    EXPECT_EQ(ring->popEarliest(dst, 4096)->timestamp, 744u);
    // Equal timestamps both come out.
    ring->pushChunk(chunkAt(100, 1));
    ring->pushChunk(chunkAt(100, 2));
    EXPECT_TRUE(ring->popEarliest(dst, 4096));
    EXPECT_TRUE(ring->popEarliest(dst, 4096));
    EXPECT_EQ(ring->pendingCount(), 0u);
}

TEST(DecodedSampleRing, QueueHoldsAtMost847AndClears) {
    auto ring = std::make_unique<DecodedSampleRing>();
    std::vector<float> out(kStride * kDecodedPlaneCount);
    for (std::uint32_t i = 0; i < DecodedSampleRing::kMaxPending; ++i) ASSERT_TRUE(ring->pushChunk(chunkAt(i * 2040, 2040)));
    EXPECT_FALSE(ring->pushChunk(chunkAt(999'999, 2040)));
    ASSERT_TRUE(ring->popEarliest(PlaneSet{out.data(), kStride}, 4096));
    EXPECT_TRUE(ring->pushChunk(chunkAt(999'999, 2040)));
    ring->clearPending();
    EXPECT_EQ(ring->pendingCount(), 0u);
    EXPECT_FALSE(ring->peekEarliest());
    EXPECT_TRUE(ring->pushChunk(chunkAt(5, 2040)));
}

TEST(DecodedSampleRing, LongChunkIsCutToTheDestination) {
    auto ring = std::make_unique<DecodedSampleRing>();
    const auto source = numberedPlanes(4096);
    ring->writePlanes(10, ConstPlaneSet(source.data(), kStride), 4096);
    ring->pushChunk(chunkAt(10, 4096));
    std::vector<float> out(kStride * kDecodedPlaneCount, -1.0f);
    auto chunk = ring->popEarliest(PlaneSet{out.data(), kStride}, 100);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->sampleCount, 4096u);  // the caller sees the cut
    EXPECT_EQ(out[99], 99.0f);
    EXPECT_EQ(out[100], -1.0f);
}

// One writer and one reader thread, as the packet-process and playout threads
// use the ring: every chunk arrives once, in order, with its own samples.
TEST(DecodedSampleRing, WriterAndReaderThreads) {
    auto ring = std::make_unique<DecodedSampleRing>();
    constexpr std::uint32_t kChunks = 3000, kLength = 2040;
    std::thread writer([&] {
        std::vector<float> planes(kStride * kDecodedPlaneCount);
        for (std::uint32_t k = 0; k < kChunks; ++k) {
            const Timestamp t = static_cast<std::uint32_t>(4'294'000'000u + k * kLength);
            for (int p = 0; p < kDecodedPlaneCount; ++p) {
                for (std::uint32_t i = 0; i < kLength; ++i) planes[p * kStride + i] = static_cast<float>(k);
            }
            while (ring->pendingCount() > 400) std::this_thread::yield();  // keep within the ring
            ring->writePlanes(t, ConstPlaneSet(planes.data(), kStride), kLength);
            while (!ring->pushChunk(chunkAt(t, kLength))) std::this_thread::yield();
        }
    });
    std::vector<float> out(kStride * kDecodedPlaneCount);
    for (std::uint32_t k = 0; k < kChunks;) {
        auto chunk = ring->popEarliest(PlaneSet{out.data(), kStride}, 4096);
        if (!chunk) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(chunk->timestamp, static_cast<std::uint32_t>(4'294'000'000u + k * kLength));
        ASSERT_EQ(out[0], static_cast<float>(k));
        ASSERT_EQ(out[4 * kStride + kLength - 1], static_cast<float>(k));
        ++k;
    }
    writer.join();
}

}  // namespace
