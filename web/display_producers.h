#pragma once
// The producers of the live displays: they turn the newest samples of a
// display history into the picture of one browser view, in the level tables,
// at the moment that view asks.
//
// - The spectrum: the newest 8,192 samples, windowed and transformed, each
//   bin's trailing three-bin magnitude on a 90 dB scale, one stamp per bin.
// - The waveform: a window as long as the display's time base; short windows
//   are centred on the newest maximum of a smoothed copy of the signal (a
//   trigger), so a periodic signal stands still; long ones end just before the
//   column's position and scroll, and only the columns that new samples reach
//   are drawn again.
//
// One instance serves every display and view; the callers take turns (the
// settings lock), so the tables and the sample buffer are shared.

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/blackman_harris.h"
#include "runtime/display_history.h"
#include "web/level_tables.h"

class PMpx;
class PWave;

namespace web {

// The window of a display in samples: a negative time base is a sample count,
// any other is seconds at the history's rate (single precision, truncated).
std::int32_t windowSamples(const PWave& display, float sampleRate);

struct WavePicture {
    std::int32_t scroll = 0;       // how far the browser moves what it shows, in pixels
    std::int32_t firstColumn = 0;  // the first column drawn anew
};

class DisplayProducers {
public:
    // The longest window: 10 s at 192 kHz.
    static constexpr std::int32_t kMaxWindow = 1'920'000;
    // Windows end this many samples before a column's position: the block being written.
    static constexpr std::int32_t kHistoryMargin = 256;
    // Reader columns: a display with a column offset reaches one past the browser columns.
    static constexpr int kReaderColumns = DisplayHistory::kReaderColumns;

    DisplayProducers();
    ~DisplayProducers();
    DisplayProducers(const DisplayProducers&) = delete;
    DisplayProducers& operator=(const DisplayProducers&) = delete;

    // One spectrum frame of `width` x `height` (1..1024, 1..1023) pixels; returns the columns drawn.
    int readSpectrum(int column, int width, int height, PMpx& display, DisplayHistory& history);

    // One waveform picture of `width` x `height` (1..2048, 1..2047) pixels.
    // Draws nothing (and returns zeros) while the history is too short for the window.
    WavePicture readWave(int column, int width, int height, PWave& display, DisplayHistory& history, bool forced);

    const LevelTables& tables() const { return tables_; }

private:
    struct DelayEntry {
        const PWave* display = nullptr;
        std::array<float, kReaderColumns> seconds{};
    };

    float& triggerDelay(const PWave& display, int readerColumn);
    // The trigger and new-sample bookkeeping of one reader column; returns the delay in samples.
    void alignColumn(PWave& display, DisplayHistory& history, int column, std::int32_t window);
    std::int32_t searchTrigger(PWave& display, DisplayHistory& history, int readerColumn, std::int32_t window,
                               std::int32_t position);
    void renderWave(int width, int height, std::int32_t window, std::int32_t keep, WavePicture& picture);

    LevelTables tables_;
    std::vector<float> samples_;
    std::vector<float> chunk_;
    BlackmanHarris analyser_;
    void* fftWork_ = nullptr;
    std::array<DelayEntry, 8> delays_{};
};

}  // namespace web
