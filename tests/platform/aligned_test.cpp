/*
 * Checks that storage from the aligned allocator starts on a multiple of kAlignment, and that
 * objects and arrays begin as zeros. One address check serves both tests. The first covers unique
 * and shared owners and a constructor that throws, the second arrays, an impossible length and raw
 * blocks.
 */
#include "platform/aligned.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

namespace {

bool onBoundary(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % platform::kAlignment == 0; }

struct Owner {
    explicit Owner(int given) : set(given) {}
    int set;
    int untouched;  // left alone by the constructor on purpose
    double samples[100];
};

struct Throwing {
    Throwing() { throw std::runtime_error("no"); }
};

TEST(Aligned, ObjectsSitOnTheBoundaryWithStorageZeroedFirst) {
    // The owner is freed at the end of each round, so a later round may get used memory, where a
    // missing zero fill would show.
    for (int round = 0; round < 8; ++round) {
        platform::AlignedPtr<Owner> owner = platform::alignedNew<Owner>(7);
        EXPECT_TRUE(onBoundary(owner.get()));
        EXPECT_EQ(owner->set, 7);
        EXPECT_EQ(owner->untouched, 0);
        EXPECT_EQ(owner->samples[99], 0.0);
    }
    std::shared_ptr<Owner> shared = platform::alignedShared<Owner>(3);
    EXPECT_TRUE(onBoundary(shared.get()));
    EXPECT_THROW(platform::alignedNew<Throwing>(), std::runtime_error);
}

TEST(Aligned, ArraysAndRawBlocksSitOnTheBoundary) {
    platform::AlignedArray<float> samples = platform::alignedArray<float>(1001);
    EXPECT_TRUE(onBoundary(samples.get()));
    for (int i = 0; i < 1001; ++i) ASSERT_EQ(samples[i], 0.0f);
    // SIZE_MAX / 4 doubles of 8 bytes need more bytes than size_t can count, so the length must be
    // refused before multiplying.
    EXPECT_THROW(platform::alignedArray<double>(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);

    void* block = platform::alignedAlloc(3);
    EXPECT_TRUE(onBoundary(block));
    platform::alignedFree(block);
    platform::alignedFree(nullptr);
}

}  // namespace
