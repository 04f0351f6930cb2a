#pragma once
// What the waveform displays need of a display history (the recent output
// samples that the sample hooks record): its rate, length and channel count,
// the write position it recorded for each browser column when the web
// interface last served that column, and the largest window any reader asked for.

#include <cstdint>

class DisplayHistory {
public:
    virtual ~DisplayHistory() = default;

    virtual float sampleRate() const = 0;
    virtual std::int32_t length() const = 0;
    virtual std::int32_t channelCount() const = 0;
    // Column 0 to 30.
    virtual std::int32_t columnPosition(int column) const = 0;
    // Raises the largest requested window to `samples` when that is larger.
    virtual void reserveWindow(std::int32_t samples) = 0;
};
