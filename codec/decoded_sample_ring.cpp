/*
 * Keeps decoded planes in a circular store addressed by timestamp, and beside it a heap of chunks
 * that describe what is ready. The writer calls writePlanes() before pushChunk(), so a chunk
 * becomes visible only after its samples are in place. popEarliest() uses the chunk's timestamp to
 * find those samples again.
 */
#include "codec/decoded_sample_ring.h"

#include <algorithm>
#include <cstring>

namespace {

// Heap order: the earliest chunk on top, across the 32-bit wrap.
bool laterChunk(const DecodedChunk& a, const DecodedChunk& b) { return timestamp::isAfter(a.timestamp, b.timestamp); }

}  // namespace

DecodedSampleRing::DecodedSampleRing()
    : storage_(platform::alignedArray<float>(kDecodedPlaneLength * kDecodedPlaneCount)) {}

void DecodedSampleRing::writePlanes(Timestamp timestamp, ConstPlaneSet source, std::uint32_t count) {
    // With the count held to the capacity, the wrapped part ends at or before `position` and
    // cannot overwrite the first part.
    count = std::min(count, kCapacity);
    const auto position = static_cast<std::uint32_t>(timestamp % kCapacity);
    // Samples up to the wrap, then the remainder from slot 0: at position 1,727,900 a count of 960
    // splits into 100 and 860.
    const std::uint32_t first = std::min(kCapacity - position, count);
    const std::uint32_t rest = count - first;
    for (int p = 0; p < kDecodedPlaneCount; ++p) {
        float* plane = storage_.get() + static_cast<std::size_t>(p) * kDecodedPlaneLength;
        std::memcpy(plane + position, source.plane(p), first * sizeof(float));
        std::memcpy(plane, source.plane(p) + first, rest * sizeof(float));
    }
}

void DecodedSampleRing::copyOut(Timestamp timestamp, std::uint32_t count, PlaneSet destination) const {
    const auto position = static_cast<std::uint32_t>(timestamp % kCapacity);
    const std::uint32_t first = std::min(kCapacity - position, count);
    const std::uint32_t rest = count - first;
    for (int p = 0; p < kDecodedPlaneCount; ++p) {
        const float* plane = storage_.get() + static_cast<std::size_t>(p) * kDecodedPlaneLength;
        std::memcpy(destination.plane(p), plane + position, first * sizeof(float));
        std::memcpy(destination.plane(p) + first, plane, rest * sizeof(float));
    }
}

bool DecodedSampleRing::pushChunk(const DecodedChunk& chunk) {
    std::lock_guard lock(mutex_);
    if (pendingCount_ >= kMaxPending) return false;
    pending_[pendingCount_++] = chunk;
    // The comparator orders by "later", which puts the earliest chunk at index 0, where
    // peekEarliest() and popEarliest() read it.
    std::push_heap(pending_, pending_ + pendingCount_, laterChunk);
    return true;
}

std::optional<Timestamp> DecodedSampleRing::peekEarliest() {
    std::lock_guard lock(mutex_);
    if (pendingCount_ == 0) return std::nullopt;
    return pending_[0].timestamp;
}

std::optional<DecodedChunk> DecodedSampleRing::popEarliest(PlaneSet destination, std::uint32_t destinationCapacity) {
    std::lock_guard lock(mutex_);
    if (pendingCount_ == 0) return std::nullopt;
    // Copied before pop_heap, which moves the front entry to the end of the array.
    const DecodedChunk chunk = pending_[0];
    copyOut(chunk.timestamp, std::min({chunk.sampleCount, destinationCapacity, kCapacity}), destination);
    std::pop_heap(pending_, pending_ + pendingCount_, laterChunk);
    --pendingCount_;
    return chunk;
}

void DecodedSampleRing::clearPending() {
    std::lock_guard lock(mutex_);
    // Only the queue is emptied; the planes keep their old samples, which no chunk refers to any
    // more.
    pendingCount_ = 0;
}

std::uint32_t DecodedSampleRing::pendingCount() {
    std::lock_guard lock(mutex_);
    return pendingCount_;
}
