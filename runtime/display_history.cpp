/*
 * Implements the shared part of a display history: starting values for the per-column state, and a
 * move-only pin that takes storage from the derived history when built and gives it back when
 * destroyed. Reads go through the pin to the derived class's copy routine.
 */
#include "runtime/display_history.h"

#include <algorithm>

DisplayHistory::DisplayHistory() {
    std::fill(std::begin(triggerShifts), std::end(triggerShifts), -1);
    std::fill(std::begin(previousWindowStarts), std::end(previousWindowStarts), -1);
}

DisplayHistory::Pin::Pin(DisplayHistory* history, int column)
    : history_(history), storage_(history->pinStorage(column)), column_(column) {}

DisplayHistory::Pin::Pin(Pin&& other) noexcept
    : history_(other.history_), storage_(other.storage_), column_(other.column_) {
    // The emptied pin neither releases the storage a second time nor reads from it.
    other.storage_ = nullptr;
}

DisplayHistory::Pin::~Pin() {
    if (storage_ != nullptr) history_->unpinStorage(storage_, column_);
}

bool DisplayHistory::Pin::read(std::int32_t start, std::int32_t count, float* destination) const {
    if (storage_ == nullptr || count < 0 || destination == nullptr) return false;
    return history_->readPinned(storage_, start, count, destination);
}

DisplayHistory::Pin DisplayHistory::pin(int column) { return Pin(this, std::clamp(column, 0, kReaderColumns - 1)); }

bool DisplayHistory::readWindow(int column, std::int32_t start, std::int32_t count, float* destination) {
    if (column < 0 || column >= kReaderColumns) return false;
    // The temporary pin lives to the end of this statement, so the copy is finished before the
    // storage is released.
    return pin(column).read(start, count, destination);
}
