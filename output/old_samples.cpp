/*
 * Keeps the latest output samples in a ring that one writer fills while readers copy windows from
 * pinned storage. Growth passes through three steps: a reader's thread allocates a larger ring in
 * reserveWindow, the writer copies the samples over and makes it current at the end of a block,
 * and a later anchorColumn frees the old ring and installs the new length. Until that commit the
 * wrap length stays the old one, so positions mean the same in both rings. The busy count and the
 * committing flag keep copies and the length change apart.
 */
#include "output/old_samples.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "platform/aligned.h"
#include "runtime/logger.h"

// The capacity can exceed ringLength_ between the switch and the commit, so copies wrap at the
// smaller of the two. The pins live in the storage itself and so stay with a ring that is no
// longer current.
struct alignas(64) OldSamples::HistoryRing : DisplayHistory::Storage {
    platform::AlignedArray<float> data;
    std::int32_t capacity = 0;
    // Reads in progress on this storage, per column.
    std::atomic<std::int32_t> pins[kReaderColumns] = {};
};

namespace {

// Samples are relaxed atomics: a slow reader and the writer lapping it may meet
// in one slot, and the reader then gets the old or the new sample.
float loadSample(float* slot) { return std::atomic_ref<float>(*slot).load(std::memory_order_relaxed); }
void storeSample(float* slot, float value) { std::atomic_ref<float>(*slot).store(value, std::memory_order_relaxed); }

}  // namespace

OldSamples::HistoryRing* OldSamples::newRing(std::int32_t capacity) {
    auto ring = std::make_unique<HistoryRing>();
    ring->data = platform::alignedArray<float>(static_cast<std::size_t>(capacity));
    ring->capacity = capacity;
    std::fill_n(ring->data.get(), capacity, kEmptySample);
    return ring.release();
}

void OldSamples::freeRing(HistoryRing* ring) noexcept { delete ring; }

OldSamples::OldSamples(float rate, bool waitingEnabled, QuendrixLogger::Logger* logger)
    : waitingEnabled_(waitingEnabled), logger_(logger) {
    Audio::sampleRate = rate;
    if (waitingEnabled_) {
        columnEvents_ = std::make_unique<platform::FutexEvent[]>(kColumns);
    }
    current_.store(newRing(kInitialLength));
}

OldSamples::~OldSamples() {
    freeRing(current_.load());
    freeRing(old_.load());
    freeRing(prepared_.load());
    freeRing(retired_.load());
}

std::int32_t OldSamples::capacity() const { return current_.load()->capacity; }

std::int32_t OldSamples::columnPosition(int column) const {
    if (column == kColumns) {
        return displayPosition_.load();
    }
    if (column < 0 || column >= kColumns) {
        return 0;
    }
    return readAnchors_[column].load();
}

void OldSamples::write(const float* samples, std::int32_t count) {
    // Raised before committing_ is looked at, while commit raises committing_ before it polls
    // busy_. Whichever comes second sees the other, so a copy either shows in the count or is
    // skipped.
    busy_.fetch_add(1);
    if (!committing_.load() && count > 0 && samples != nullptr) {
        HistoryRing* ring = current_.load(std::memory_order_relaxed);  // only this thread replaces it
        const std::int32_t length = std::min(ringLength_.load(), ring->capacity);
        std::int32_t position = writePosition_.load(std::memory_order_relaxed);
        float* data = ring->data.get();
        std::int32_t done = 0;
        while (done < count) {
            // A piece ends at the ring's end at the latest: with length 52,672 and position
            // 52,600, 100 samples go in as 72 and, after the wrap, 28. The stored position
            // therefore stays below the length.
            const std::int32_t piece = std::min(count - done, length - position);
            for (std::int32_t i = 0; i < piece; ++i) {
                storeSample(&data[position + i], samples[done + i] * kFullScale);
            }
            position += piece;
            done += piece;
            if (position >= length) {
                position = 0;
                wrapCount_.fetch_add(1);
            }
        }
        writePosition_.store(position);
    }
    busy_.fetch_sub(1);
    if (waitingEnabled_) {
        for (int c = 0; c < kColumns; ++c) {
            columnEvents_[c].set();
        }
    }
    takePreparedRing();
    displayPosition_.store(writePosition_.load(std::memory_order_relaxed));
}

void OldSamples::takePreparedRing() {
    // Read in this order: a cleared pending flag means the commit before it
    // has installed its length and dropped the old ring.
    if (growthPending_.load() || old_.load() != nullptr || retired_.load() != nullptr) {
        return;
    }
    const std::int32_t length = ringLength_.load();
    if (requestedLength_.load() <= length || prepared_.load() == nullptr) {
        return;
    }
    HistoryRing* grown = prepared_.exchange(nullptr);
    if (grown == nullptr) {
        return;
    }
    if (grown->capacity <= length) {
        retired_.store(grown);  // prepared for a length since installed; a reader frees it
        return;
    }
    HistoryRing* previous = current_.load(std::memory_order_relaxed);
    // Samples keep their indices, so positions and read anchors stay valid; the part beyond the
    // old length still holds kEmptySample.
    std::memcpy(grown->data.get(), previous->data.get(), static_cast<std::size_t>(length) * sizeof(float));
    newLength_.store(grown->capacity);
    // The new ring becomes current before the old one is published, so a
    // committer that sees the old ring knows every later pin lands on the new one.
    current_.store(grown);
    old_.store(previous);
    growthPending_.store(true);
}

void OldSamples::reserveWindow(std::int32_t samples) {
    const std::int32_t wanted = std::clamp(samples, std::int32_t{0}, kMaxRequestedLength);
    std::int32_t requested = requestedLength_.load();
    while (wanted > requested && !requestedLength_.compare_exchange_weak(requested, wanted)) {
    }
    std::lock_guard lock(prepareMutex_);
    // The writer only parks an outgrown ring here and takes no new one until it is gone, so it is
    // freed first.
    freeRing(retired_.exchange(nullptr));
    requested = requestedLength_.load();
    if (requested <= std::max(ringLength_.load(), growthPending_.load() ? newLength_.load() : 0)) {
        return;
    }
    // Rounds up to the next multiple of 16 above the request and adds the slack: 100,000 gives
    // 100,016 + 28,672 = 128,688.
    const std::int32_t needed = ((requested + 16) & ~std::int32_t{15}) + kGrowthSlack;
    const HistoryRing* waiting = prepared_.load();
    if (waiting != nullptr && waiting->capacity >= needed) {
        return;
    }
    HistoryRing* grown = nullptr;
    try {
        grown = newRing(needed);
    } catch (const std::bad_alloc&) {
        // Reported once. The requested length stays raised, so a later call tries again.
        if (!growthFailureLogged_ && logger_ != nullptr) {
            logger_->error("Display history cannot grow to {} samples: out of memory", needed);
        }
        growthFailureLogged_ = true;
        return;
    }
    // The exchange returns a smaller ring the writer has not taken, or null.
    freeRing(prepared_.exchange(grown));
}

bool OldSamples::oldRingUnpinned(const HistoryRing* old) const {
    // Intents are read before pins, because a reader that has cleared its intent has already
    // raised its pin. In the other order a reader could do both between the two checks and be
    // missed.
    for (int c = 0; c < kReaderColumns; ++c) {
        if (pinIntents_[c].load()) {
            return false;
        }
    }
    for (int c = 0; c < kReaderColumns; ++c) {
        if (old->pins[c].load() != 0) {
            return false;
        }
    }
    return true;
}

// Needs commitMutex_ held and an old ring without pins. The new length is stored before
// growthPending_ is cleared, because the writer reads them in the opposite order.
void OldSamples::commit() {
    committing_.store(true);
    if (growthPending_.load()) {
        if (HistoryRing* old = old_.load(); old != nullptr) {
            for (int i = 0; i < 1'000 && busy_.load() != 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            old_.store(nullptr);
            freeRing(old);
        }
        ringLength_.store(newLength_.load());
        growthPending_.store(false);
    }
    committing_.store(false);
}

std::int32_t OldSamples::anchorColumn(int column) {
    // The old ring is freed only under the commit mutex, so it is looked at
    // only there.
    if (growthPending_.load()) {
        std::unique_lock lock(commitMutex_, std::try_to_lock);
        for (std::int64_t waited = 0; !lock.owns_lock() && waited < kCommitWaitMs; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.try_lock();
        }
        if (lock.owns_lock()) {
            const HistoryRing* old = old_.load();
            // Null when another committer finished during the wait. A pinned ring stays, and the
            // growth remains pending for a later call.
            if (old != nullptr && oldRingUnpinned(old)) {
                commit();
            }
        }
    }
    const std::int32_t position = displayPosition_.load();
    if (column >= 0 && column < kColumns) {
        readAnchors_[column].store(position);
    }
    return position;
}

// The intent covers the gap between loading current_ and raising the pin, in which the writer
// could switch rings and a committer find the old one unpinned.
DisplayHistory::Storage* OldSamples::pinStorage(int column) {
    pinIntents_[column].store(true);
    HistoryRing* ring = current_.load();
    ring->pins[column].fetch_add(1);
    pinIntents_[column].store(false);
    return ring;
}

void OldSamples::unpinStorage(Storage* storage, int column) noexcept {
    static_cast<HistoryRing*>(storage)->pins[column].fetch_sub(1);
}

// Returns false with the destination untouched when a commit is under way or the window is longer
// than the ring.
bool OldSamples::readPinned(const Storage* storage, std::int32_t start, std::int32_t count, float* destination) {
    const auto* ring = static_cast<const HistoryRing*>(storage);
    busy_.fetch_add(1);
    bool copied = false;
    if (!committing_.load()) {
        const std::int32_t length = std::min(ringLength_.load(), ring->capacity);
        if (count <= length) {
            std::int32_t index = start % length;
            // The remainder keeps the sign of start: with length 52,672, a start of -100 becomes
            // index 52,572.
            if (index < 0) {
                index += length;
            }
            float* data = ring->data.get();
            for (std::int32_t i = 0; i < count; ++i) {
                destination[i] = loadSample(&data[index]);
                if (++index == length) {
                    index = 0;
                }
            }
            copied = true;
        }
    }
    busy_.fetch_sub(1);
    return copied;
}

bool OldSamples::waitForSamples(int column, std::int64_t milliseconds) {
    if (!waitingEnabled_ || column < 0 || column >= kColumns) {
        return false;
    }
    return columnEvents_[column].waitFor(milliseconds);
}

// Each call counts from the one before, since it clears the wraps and moves lastSeenPosition_.
// From 50,000 to 2,000 with one wrap of 52,672 that is 2,000 - 50,000 + 52,672 = 4,672.
std::int64_t OldSamples::takeWrittenCount() {
    const std::int32_t position = writePosition_.load();
    const std::int64_t wraps = wrapCount_.exchange(0);
    const std::int64_t written =
        static_cast<std::int64_t>(position) - lastSeenPosition_.load() + wraps * ringLength_.load();
    lastSeenPosition_.store(position);
    return written;
}
