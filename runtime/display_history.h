#pragma once
// What the live displays need of a display history (the recent output samples
// that the sample hooks record): its rate, length and channel count, the write
// position it recorded for each browser column when the web interface last
// served that column, windows of samples read under a pin, the wait for the
// next block, and the largest window any reader asked for.
//
// Column 0 to 30 are the browser columns; reader column 31 is the one a display
// with a column offset reaches from the last browser column.

#include <cstdint>

class DisplayHistory {
public:
    static constexpr int kColumns = 31;
    static constexpr int kReaderColumns = kColumns + 1;

    DisplayHistory();
    virtual ~DisplayHistory() = default;
    DisplayHistory(const DisplayHistory&) = delete;
    DisplayHistory& operator=(const DisplayHistory&) = delete;

    virtual float sampleRate() const = 0;
    virtual std::int32_t length() const = 0;
    virtual std::int32_t channelCount() const = 0;
    // Column 0 to 30; the display position for reader column 31.
    virtual std::int32_t columnPosition(int column) const = 0;
    // Raises the largest requested window to `samples` when that is larger.
    virtual void reserveWindow(std::int32_t samples) = 0;
    // Where the newest complete block ends: windows end at or before it.
    virtual std::int32_t displayPosition() const = 0;
    // Sets the column's read anchor to the display position and returns it.
    virtual std::int32_t anchorColumn(int column) = 0;
    // Whether waitForSamples can wait at all.
    virtual bool waitingEnabled() const = 0;
    // Waits up to `milliseconds` for the next block; false on time-out or
    // where the history does not wait.
    virtual bool waitForSamples(int column, std::int64_t milliseconds) = 0;
    // Samples written since the last call.
    virtual std::int64_t takeWrittenCount() = 0;

    // The storage a pin holds; what it is belongs to the history.
    struct Storage {};

    // A reader's hold on the storage it copies from, for one column; the
    // storage stays allocated until the pin ends.
    class Pin {
    public:
        Pin(Pin&& other) noexcept;
        Pin& operator=(Pin&&) = delete;
        ~Pin();
        // Copies `count` samples starting at ring index `start` (any integer;
        // it is wrapped at the ring length) into `destination`. False,
        // destination untouched, when the window cannot be read now or is
        // longer than the ring.
        bool read(std::int32_t start, std::int32_t count, float* destination) const;

    private:
        friend class DisplayHistory;
        Pin(DisplayHistory* history, int column);
        DisplayHistory* history_;
        Storage* storage_;
        int column_;
    };

    // Reader column 0 to 31 (others are taken as the nearest).
    Pin pin(int column);
    // pin(column).read(...) in one step; false for a column beyond the readers.
    bool readWindow(int column, std::int32_t start, std::int32_t count, float* destination);

    // What the waveform display keeps per reader column between its reads,
    // touched only by the thread serving that column.
    std::int32_t triggerSearchPositions[kReaderColumns] = {};
    float triggerLevels[kReaderColumns] = {};
    std::int32_t triggerShifts[kReaderColumns];
    std::int32_t previousWindowStarts[kReaderColumns];

protected:
    virtual Storage* pinStorage(int column) = 0;
    virtual void unpinStorage(Storage* storage, int column) noexcept = 0;
    virtual bool readPinned(const Storage* storage, std::int32_t start, std::int32_t count, float* destination) = 0;
};
