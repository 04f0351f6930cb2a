// Nothing on the modulator's signal path allocates: a thousand frames of each
// instance, with the refinement, the clipping passes and the drop-off
// correction running, under a global operator new that counts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "frame_driver.h"

namespace {

// Routes the program's operator new through one counting function, while the deletes only free, so
// the counter rises with allocations and never falls back. The test drives a modulator with one
// chunk to warm it up, notes the count, and then feeds chunks until at least a thousand more
// frames are written. The replacement covers the whole program, so the rig and its vectors count
// too and must be built before the count is noted.
std::atomic<long> allocations{0};

void* counted(std::size_t size, std::size_t alignment) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which the check below would take for exhausted memory and turn
    // into bad_alloc.
    if (size == 0) size = 1;
    // Over-aligned sizes are rounded up to a multiple of the alignment, as aligned_alloc wants:
    // 100 bytes at alignment 64 become 128.
    void* p = alignment <= alignof(std::max_align_t) ? std::malloc(size)
                                                     : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return counted(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
// Memory from malloc and from aligned_alloc is released by free alike, so no delete form needs its
// size or alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

TEST(FrameAllocation, AThousandFramesOfEachInstanceAllocateNothing) {
    playertest::prepareTransforms();
    for (const auto geometry : {MPXModulator::kNormalGeometry, MPXModulator::kPlusGeometry}) {
        SCOPED_TRACE(geometry.frame);
        playertest::ModulatorRig rig(geometry);
        MPXModulator& m = *rig.modulator;
        rig.config->plusMode = true;
        rig.config->settings.highTiltEnabled = true;
        rig.config->settings.highTiltRc = 1.5f;
        m.setPilotOn(true);

        constexpr std::uint32_t kChunk = 1920;
        std::vector<float> planes(5 * kChunk), rds(kChunk), composite(16384), phases(16384);
        for (std::uint32_t i = 0; i < planes.size(); ++i) planes[i] = i % 5 == 0 ? 0.8f * std::sin(0.07f * i) : 0.0f;
        // One impulse every 81 samples is about half an RDS bit, 192000 / 1187.5 / 2 = 80.84.
        for (std::uint32_t i = 0; i < kChunk; i += 81) rds[i] = 2.0f;
        Timestamp ts = 0;
        const auto chunk = [&] {
            const Timestamp end = timestamp::low32(ts + kChunk);
            m.input(ts, ConstPlaneSet(planes.data(), kChunk), kChunk, std::fmod(end * 19000.0 / 192000.0, 1.0), end,
                    0.5f);
            m.feedRds(rds.data(), kChunk, ts, 0.5f);
            Timestamp first = 0;
            m.readOutput(composite.data(), phases.data(), &first, 16384);
            m.clearStreamReset();
            ts = end;
        };
        chunk();  // the drop-off response is computed once, in place
        // Frames are counted as output samples written divided by the hop, so the loop needs no
        // counter of its own.
        const std::uint64_t framesBefore = playertest::Access::output(m).writePosition() / geometry.hop;
        const long before = allocations.load();
        while (playertest::Access::output(m).writePosition() / geometry.hop < framesBefore + 1000) chunk();
        EXPECT_EQ(allocations.load() - before, 0);
    }
}

}  // namespace
