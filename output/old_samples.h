#pragma once
// A display history: a ring of the most recent output samples (scaled to
// 16-bit full scale) from which the web interface's display producers read
// windows, each for one of the 31 browser columns, while the sound card's
// callback keeps writing through the sample hook.
//
// The writer never waits, locks or allocates. Readers take no lock against it:
// a reader pins the ring storage it copies from, and the busy and committing
// flags keep copies away from a commit. When a display needs a longer window
// it raises the requested length; the reader's thread then makes a larger ring
// filled with 1e-11 and leaves it for the writer, which copies the old samples
// over and switches to it at the end of its next block, still wrapping at the
// old length. The next anchoring of a column that finds no reader on the old
// storage frees it and installs the new length. The ring never shrinks.
//
// Positions are indices into the ring: the newest samples end at the write
// position. Windows end at or before the display position (or a column's read
// anchor): the samples beyond it belong to the block being written.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dsp/audio.h"
#include "runtime/display_history.h"
#include "platform/futex_event.h"

namespace QuendrixLogger {
class Logger;
}

class OldSamples final : public Audio, public DisplayHistory {
public:
    static constexpr std::int32_t kGrowthSlack = 28'672;
    static constexpr std::int32_t kInitialLength = 24'000 + kGrowthSlack;
    // The longest ring a reader can ask for (about 22 s at 192 kHz).
    static constexpr std::int32_t kMaxRequestedLength = 4'194'304;
    static constexpr float kEmptySample = 1e-11f;
    static constexpr float kFullScale = 32'768.0f;
    static constexpr std::int64_t kCommitWaitMs = 1'000;

    // `logger` (optional) hears of a ring that could not grow.
    OldSamples(float rate, bool waitingEnabled, QuendrixLogger::Logger* logger = nullptr);
    ~OldSamples() override;

    // The writer: stores the next `count` samples, sets the column events,
    // takes a prepared larger ring when one is due and publishes the display
    // position. A block that meets a commit is dropped.
    void write(const float* samples, std::int32_t count);

    // DisplayHistory, for the web interface's readers.
    float sampleRate() const override { return Audio::sampleRate; }
    std::int32_t length() const override { return ringLength_.load(); }
    std::int32_t channelCount() const override { return 1; }
    std::int32_t columnPosition(int column) const override;
    // Raises the requested length (never lowers it; at most
    // kMaxRequestedLength) and prepares the larger ring on this thread.
    void reserveWindow(std::int32_t samples) override;
    std::int32_t displayPosition() const override { return displayPosition_.load(); }
    // Commits a pending growth when no reader holds the old storage, sets the
    // column's read anchor to the display position and returns it.
    std::int32_t anchorColumn(int column) override;
    bool waitingEnabled() const override { return waitingEnabled_; }
    // Waits for the next block (histories with waiting enabled); false on
    // time-out or without events.
    bool waitForSamples(int column, std::int64_t milliseconds) override;
    std::int64_t takeWrittenCount() override;

    struct HistoryRing;

    std::int32_t writePosition() const { return writePosition_.load(); }
    std::int32_t requestedLength() const { return requestedLength_.load(); }
    std::int32_t wrapCount() const { return wrapCount_.load(); }
    bool growthPending() const { return growthPending_.load(); }
    // Storage of the current ring (for tests and diagnostics).
    std::int32_t capacity() const;
    const std::int32_t oversamplingFactor = 1;

private:
    Storage* pinStorage(int column) override;
    void unpinStorage(Storage* storage, int column) noexcept override;
    bool readPinned(const Storage* storage, std::int32_t start, std::int32_t count, float* destination) override;

    static HistoryRing* newRing(std::int32_t capacity);
    static void freeRing(HistoryRing* ring) noexcept;
    bool oldRingUnpinned(const HistoryRing* old) const;
    void takePreparedRing();
    void commit();

    const bool waitingEnabled_;
    QuendrixLogger::Logger* const logger_;

    std::atomic<std::int32_t> ringLength_{kInitialLength};
    std::atomic<HistoryRing*> current_{nullptr};
    std::atomic<std::int32_t> writePosition_{0};
    std::atomic<std::int32_t> readAnchors_[kColumns] = {};
    std::atomic<std::int32_t> displayPosition_{0};
    std::atomic<std::int32_t> wrapCount_{0};
    std::atomic<std::int32_t> lastSeenPosition_{0};
    std::atomic<HistoryRing*> old_{nullptr};
    std::atomic<bool> pinIntents_[kReaderColumns] = {};
    std::atomic<std::int32_t> newLength_{kInitialLength};
    std::atomic<std::int32_t> requestedLength_{0};
    std::atomic<bool> growthPending_{false};
    // Copies in progress, of the writer and of every reader.
    std::atomic<std::int32_t> busy_{0};
    std::atomic<bool> committing_{false};
    std::unique_ptr<platform::FutexEvent[]> columnEvents_;
    std::mutex commitMutex_;  // taken by committers only, never by the writer

    // The hand-over of a larger ring from the readers' side to the writer,
    // and back of one that turned out too small.
    std::mutex prepareMutex_;
    std::atomic<HistoryRing*> prepared_{nullptr};
    std::atomic<HistoryRing*> retired_{nullptr};
    bool growthFailureLogged_ = false;  // under prepareMutex_
};
