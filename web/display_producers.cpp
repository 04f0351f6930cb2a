/*
 * Turns sampled history into column tables for two kinds of picture, a spectrum and a wave. Both
 * take the window length from the display's time base, copy that many samples out of the history
 * ring into one shared buffer, and stamp points into one shared set of tables, so each call
 * overwrites the previous picture. The wave path first aligns its column, which finds a trigger or
 * copies the master's delay, and only then works out which samples to read and how much of the old
 * picture can be scrolled instead of redrawn.
 */
#include "web/display_producers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "params/param_display.h"
#include "platform/real_fft.h"
#include "runtime/display_history.h"

namespace web {

namespace {

constexpr std::int32_t kSpectrumMaxWindow = 8192;
constexpr float kMagnitudeLimit = 4294967296.0f;
constexpr float kReferenceSum = 1.1e8f;
// Keeps the logarithm finite for a silent bin: a sum of zero gives a level of about 7.8, which is
// then clamped like any other low level.
constexpr float kLogFloor = 1.0e-35f;
// 90 dB span the picture's height.
const float kLevelFactor = -20.0f / (90.0f * 2.3025851f);
constexpr float kTriggerSearchLimit = 0.1f;  // seconds: longer windows are not triggered
constexpr std::int32_t kSearchChunk = 4096;

// Takes 64 bits so that sums of ring positions cannot overflow before the reduction. The remainder
// of a negative number is negative in C++, hence the correction: -3 in a ring of 10 becomes 7. An
// empty ring gives 0.
std::int32_t wrapInto(std::int64_t position, std::int32_t length) {
    if (length <= 0) return 0;
    std::int64_t wrapped = position % length;
    if (wrapped < 0) wrapped += length;
    return static_cast<std::int32_t>(wrapped);
}

}  // namespace

// A negative time base is a sample count in itself (-512.7 gives 512), a positive one is seconds:
// 0.5 at 48000 gives 24000. A linked display uses its master's value. A product that is NaN or too
// large returns the lowest integer, which both readers reject as an impossible window.
std::int32_t windowSamples(const PWave& display, float sampleRate) {
    const PWave* source = display.master() != nullptr ? display.master() : &display;
    const float timeBase = display.master() != nullptr ? source->timeBaseSeconds() : display.timeBase();
    if (timeBase < 0.0f) {
        const float count = -std::trunc(timeBase);
        return count < 2147483647.0f ? static_cast<std::int32_t>(count) : 2147483647;
    }
    const float product = timeBase * sampleRate;
    if (!(product < 2147483647.0f)) return -2147483647 - 1;
    return static_cast<std::int32_t>(product);
}

// The search chunk has exactly the length of the longest run the trigger search reads at once;
// raising one means raising the other.
DisplayProducers::DisplayProducers()
    : samples_(static_cast<std::size_t>(kMaxWindow) + 2, 0.0f), chunk_(kSearchChunk, 0.0f) {
    platform::RealFft::prepare();
    fftWork_ = platform::RealFft::allocateWorkArea(platform::RealFft::workSize());
}

// Undoes the constructor in reverse: the work area goes back before the transform itself is
// released.
DisplayProducers::~DisplayProducers() {
    platform::RealFft::releaseWorkArea(fftWork_);
    platform::RealFft::release();
}

// Returns the number of columns in use, which is below the width when there are fewer bins than
// columns. An unusable window leaves the tables cleared and returns the full width.
int DisplayProducers::readSpectrum(int column, int width, int height, PMpx& display, DisplayHistory& history) {
    width = std::clamp(width, 1, LevelTables::kColumns - 1);
    tables_.clear(width);
    const float rate = history.sampleRate();
    const std::int32_t window = windowSamples(display, rate);
    // Only powers of two up to the analyser's longest window make a frame.
    if (window < 2 || window > kSpectrumMaxWindow || (window & (window - 1)) != 0) return width;
    const std::int32_t start = history.columnPosition(column) - (window + kHistoryMargin);
    // While the history switches rings the previous frame's samples are shown again.
    history.readWindow(column, start, window, samples_.data());
    // The added half rounds to the nearest integer, so a quotient that lands just under 10 for a
    // window of 1024 still gives order 10.
    const auto order = static_cast<std::int32_t>(std::log(static_cast<double>(window)) / std::log(2.0) + 0.5);
    analyser_.setOrder(order);
    analyser_.applyTo(samples_.data());
    platform::RealFft::forward(order, samples_.data(), fftWork_);

    const float binRate = std::max(1.0f, rate);
    // Bins above half the sample rate do not exist, so the share stops there. With a window of
    // 1024, a top of 12000 and a rate of 48000, the share is 0.25 and 256 bins are drawn.
    const float share = std::min(0.5f, static_cast<float>(display.spectrumTop()) / binRate);
    const auto bins = static_cast<std::int32_t>(static_cast<float>(window) * share);
    int columns = width;
    if (bins < width - 1) columns = bins + 1;
    // Spreads the bins over the columns: 256 bins in 200 columns advance about 0.78 column each,
    // so neighbouring bins may share a column.
    const float step = static_cast<float>(columns - 1) / static_cast<float>(std::max(bins, 1));
    if (bins < 1) return columns;
    const auto rows = static_cast<float>(height);
    float x = 0.0f;
    float previous = 0.0f;
    float beforePrevious = 0.0f;
    for (std::int32_t bin = 0; bin < bins; ++bin) {
        const float re = samples_[static_cast<std::size_t>(2 * bin)];
        const float im = samples_[static_cast<std::size_t>(2 * bin + 1)];
        float magnitude = 0.5f * std::sqrt(re * re + im * im);
        // The negated comparison also catches NaN, which would otherwise stay in the running sum
        // for the next two bins.
        if (!(magnitude >= 0.0f) || magnitude > kMagnitudeLimit) magnitude = 0.0f;
        // Each point shows the sum of this bin and the two before it.
        const float sum = (beforePrevious + previous) + magnitude;
        beforePrevious = previous;
        previous = magnitude;
        // Zero is the reference sum and one lies 90 dB below it. A sum a tenth of the reference is
        // 20 dB down, level 0.222, so row 20 of a picture 90 rows high.
        const float level = kLevelFactor * std::log(sum / kReferenceSum + kLogFloor);
        const float y = std::min(rows - 1.1f, rows * std::min(2.0f, std::max(0.0f, level)));
        tables_.stamp(x, y);
        x += step;
    }
    return columns;
}

// Entries are claimed front to back, so the first empty one proves that the display has none yet.
// The returned reference lets the caller update the stored delay, in seconds, which linked
// displays read later.
float& DisplayProducers::triggerDelay(const PWave& display, int readerColumn) {
    readerColumn = std::clamp(readerColumn, 0, kReaderColumns - 1);
    for (DelayEntry& entry : delays_) {
        if (entry.display == &display) return entry.seconds[static_cast<std::size_t>(readerColumn)];
        if (entry.display == nullptr) {
            entry.display = &display;
            return entry.seconds[static_cast<std::size_t>(readerColumn)];
        }
    }
    // More displays than the tree has: the last entry is shared.
    return delays_.back().seconds[static_cast<std::size_t>(readerColumn)];
}

// Returns how many samples before the column position the shown window must end for the trigger to
// sit in its middle. The search stops a whole window and the margin short of the position, so the
// half window after the trigger has already been written.
std::int32_t DisplayProducers::searchTrigger(PWave& display, DisplayHistory& history, int readerColumn,
                                            std::int32_t window, std::int32_t position) {
    const std::size_t m = static_cast<std::size_t>(readerColumn);
    const std::int32_t length = history.length();
    std::int32_t start = wrapInto(static_cast<std::int64_t>(history.triggerSearchPositions[m]) + window / 4, length);
    const std::int32_t end =
        wrapInto(static_cast<std::int64_t>(position) - std::max(window, 0) - kHistoryMargin, length);
    // Longer windows are smoothed more: the factor is 56.25 divided by the window, so 0.25 up to
    // 225 samples and about 0.059 at 960.
    const float smoothing = std::min(0.25f, 2400.0f / static_cast<float>(window) * 0.0234375f);
    std::int32_t trigger = history.triggerSearchPositions[m];
    std::int32_t distance = end - start;
    if (distance < 0) distance += length;
    // Distances run forward round the ring: from 900 to 100 in a ring of 1000 is 200 and is
    // searched. From 120 to 100 is 980, which means the start has overtaken the end or lies too
    // far behind, so both passes become empty and the end serves as trigger.
    if (distance > length / 2) {
        start = end;
        trigger = end;
    }
    if (display.timeBase() < display.syncLimit()) {
        float y = history.triggerLevels[m];
        const auto pin = history.pin(readerColumn);
        // Runs the smoother over [from, to) of the ring; with `search`, the newest maximum becomes the trigger.
        const auto pass = [&](std::int32_t from, std::int32_t to, bool search) {
            std::int32_t count = to - from;
            if (count < 0) count += length;
            float best = 0.0f;
            for (std::int32_t done = 0; done < count;) {
                const std::int32_t run = std::min(kSearchChunk, count - done);
                if (!pin.read(from + done, run, chunk_.data())) return;
                for (std::int32_t k = 0; k < run; ++k) {
                    y = y * (1.0f - smoothing) + chunk_[static_cast<std::size_t>(k)] * smoothing;
                    if (search && y >= best) {
                        trigger = wrapInto(static_cast<std::int64_t>(from) + done + k, length);
                        best = y;
                    }
                }
                done += run;
            }
        };
        // The first quarter window after the last search only settles the smoother, continuing
        // from the stored level. Maxima count from there on, which keeps a new trigger at least
        // that far from the previous search end.
        pass(trigger, start, false);
        pass(start, end, true);
        history.triggerLevels[m] = y;
    }
    history.triggerSearchPositions[m] = end;
    return wrapInto(static_cast<std::int64_t>(position) - (static_cast<std::int64_t>(trigger) + window / 2), length);
}

// Must run before the wave is read, as it sets the delay and the shift that reading uses.
void DisplayProducers::alignColumn(PWave& display, DisplayHistory& history, int column, std::int32_t window) {
    const int m = column + display.columnOffset();
    const std::size_t slot = static_cast<std::size_t>(m);
    const std::int32_t position = history.columnPosition(m);
    const std::int32_t length = history.length();
    const float rate = std::max(1.0f, history.sampleRate());
    float& delay = triggerDelay(display, m);
    delay = 0.0f;
    std::int32_t delaySamples = 0;
    const PWave* master = display.master();
    if (master != nullptr) {
        // A linked display shows the moment its master shows.
        delay = triggerDelay(*master, column + master->columnOffset());
        delaySamples = static_cast<std::int32_t>(delay * rate);
    } else if (static_cast<float>(window) / rate > kTriggerSearchLimit) {
        history.triggerLevels[slot] = 0.0f;
    } else {
        delaySamples = searchTrigger(display, history, m, window, position);
    }
    const std::int64_t advanced = history.takeWrittenCount();
    // After more than half a ring of new samples, a forward distance is ambiguous. The -1 marks
    // the shift as unknown, and it stays so until an unforced draw resets it.
    if (advanced > length / 2) {
        history.previousWindowStarts[slot] = -1;
        history.triggerShifts[slot] = -1;
    } else {
        const std::int32_t aligned = position - delaySamples;
        // Shifts add up across calls until a draw collects them. In a ring of 1000, going from 900
        // to 300 gives -600, corrected to 400.
        std::int32_t moved = aligned - history.previousWindowStarts[slot];
        history.previousWindowStarts[slot] = aligned;
        if (moved < 0) moved += length;
        if (aligned < 0 || moved < 0) {
            history.triggerShifts[slot] = -1;
        } else if (history.triggerShifts[slot] >= 0) {
            history.triggerShifts[slot] += moved;
        }
    }
    if (master == nullptr) delay = static_cast<float>(delaySamples) / rate;
}

WavePicture DisplayProducers::readWave(int column, int width, int height, PWave& display, DisplayHistory& history,
                                       bool forced) {
    WavePicture picture;
    const float rate = history.sampleRate();
    const std::int32_t window = windowSamples(display, rate);
    const int m = column + display.columnOffset();
    if (m < 0 || m >= kReaderColumns) return picture;
    std::unique_lock<TimedMutex> columnLock;
    if (TimedMutex* lock = display.columnLock(m)) {
        // Another view of the same column may be drawing; after the wait the picture is drawn regardless.
        columnLock = std::unique_lock<TimedMutex>(*lock, std::chrono::milliseconds(500));
    }
    if (window <= 0 || window > kMaxWindow) return picture;
    if (!display.reserveWindow(column, display.timeBaseSeconds(), window)) return picture;
    alignColumn(display, history, column, window);

    const std::size_t slot = static_cast<std::size_t>(m);
    const float divisor = std::max(1.0f, rate);
    std::int64_t advance = -1;
    // An advance of -1 means a full redraw. A forced draw leaves the collected shift in place for
    // the next unforced one.
    if (!forced) {
        const std::int32_t arrived = history.triggerShifts[slot];
        history.triggerShifts[slot] = 0;
        const float seconds = static_cast<float>(arrived) / divisor;
        if (display.takeRedraw(0)) {
            advance = -1;
        } else if (seconds > 0.0f) {
            advance = static_cast<std::int64_t>(rate * seconds + 0.5f);
        }
    }
    // With a window of 1000 and a width of 501, an advance of 200 keeps 800 samples; the margin
    // below, 6.5 at half a pixel per sample, reduces that to 794.
    std::int64_t keep = advance > 0 && advance < window ? window - advance : 0;
    if (display.alignWindow()) keep = 0;
    const float perSample = static_cast<float>(width - 1) / static_cast<float>(std::max(window, 1));
    if (perSample > 0.0f) {
        // Three pixel columns before the first new sample are drawn again: the joins change there.
        const float margin = 3.0f / perSample + 0.5f;
        keep = margin >= static_cast<float>(keep) ? 0 : keep - static_cast<std::int64_t>(margin);
    } else {
        keep = 0;
    }
    keep = std::max<std::int64_t>(keep, 0);

    const float delay = triggerDelay(display, m);
    // A triggered delay already contains the margin, through the end of its search; without one it
    // has to be added here.
    const std::int32_t delaySamples =
        delay == 0.0f ? kHistoryMargin : static_cast<std::int32_t>(rate * delay + 0.5f);
    const std::int64_t first = static_cast<std::int64_t>(history.columnPosition(m)) - window - delaySamples;
    // Reads one sample before the first new one, because the joining segment starts there. Samples
    // stay at their window index in the buffer.
    const auto from = static_cast<std::int32_t>(std::max<std::int64_t>(keep - 1, 0));
    // A ring switch under way: the previous samples are drawn again.
    history.readWindow(m, wrapInto(first + from, history.length()), window - from, samples_.data() + from);
    renderWave(width, height, window, static_cast<std::int32_t>(keep), picture);
    return picture;
}

void DisplayProducers::renderWave(int width, int height, std::int32_t window, std::int32_t keep,
                                  WavePicture& picture) {
    // A seventh of the height stays free above and below, and a span of 65536 units fills the
    // rest. At height 140 the centre is row 69, and a value of 32768 lands on row 19.5.
    const int band = height / 7;
    const int inner = height - 2 * band;
    const int centre = band + (inner - 1) / 2;
    const int middle = height / 2;
    const float perSample = static_cast<float>(width - 1) / static_cast<float>(std::max(window, 1));
    const float rowsPerUnit = static_cast<float>(inner - 1) / 65536.0f;
    tables_.clear(width + 4);
    // Continuing the example of 794 kept samples: 397 pixels stay, the scroll is 100, exactly the
    // 200 new samples at half a pixel each, and drawing starts at column 397.
    const auto keptPixels = static_cast<std::int32_t>(static_cast<float>(keep) * perSample + 0.5f);
    picture.scroll = width - keptPixels - 4;
    picture.firstColumn = static_cast<std::int32_t>(
        (static_cast<std::int64_t>(width - 1) * keep + window - 1) / std::max<std::int64_t>(window, 1));
    const float lowest = static_cast<float>(height - 2);
    const auto rowOf = [&](float value) {
        float row = static_cast<float>(centre) - value * rowsPerUnit;
        // NaN fails both comparisons and so lands on the middle row, as do absurdly large values;
        // the rest is clamped into the picture.
        if (row > -400000.0f && row < 400000.0f) return std::max(std::min(row, lowest), 0.0f);
        return static_cast<float>(middle);
    };
    const std::int32_t startIndex = std::max(keep - 1, 0);
    float x0 = static_cast<float>(startIndex) * perSample;
    float y0 = rowOf(samples_[static_cast<std::size_t>(startIndex)]);
    for (std::int32_t i = keep; i < window; ++i) {
        const float x = static_cast<float>(i) * perSample;
        const float y = rowOf(samples_[static_cast<std::size_t>(i)]);
        if (i > 0) {
            // A steep segment is filled with points at most a pixel apart.
            const float steps = std::max(perSample, std::fabs(y - y0));
            if (steps > 1.0f) {
                const auto count = static_cast<std::int32_t>(steps);
                const float dx = perSample / steps;
                const float dy = (y - y0) / steps;
                for (std::int32_t k = 0; k < count; ++k) {
                    x0 += dx;
                    y0 += dy;
                    tables_.stamp(x0, y0);
                }
            }
        }
        tables_.stamp(x, y);
        // Restarting from the exact point keeps the rounding of the small steps from adding up
        // along the wave.
        x0 = x;
        y0 = y;
    }
}

}  // namespace web
