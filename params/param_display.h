#pragma once
// Elements of the tree that show something but hold no setting: waveform and
// spectrum displays, the receiver status panel, group nodes, headings and line
// breaks. None is written to the settings file.

#include <array>
#include <cstdint>
#include <mutex>

#include "runtime/display_history.h"
#include "params/param.h"
#include "params/timed_mutex.h"

class PacketHistory;

// A waveform display. Per browser column it remembers how far that column has
// read its history, so that a column is sent new samples only when enough have
// arrived or the time base changed. A display with a master follows the
// master's time base and new-data decisions.
class PWave : public Param {
public:
    static constexpr float kMinimumTimeBase = 0.00125f;
    static constexpr float kMaximumTimeBase = 10.0f;
    // Columns a display keeps state for: the browser columns plus one, since a
    // column offset of 1 moves the last browser column past them.
    static constexpr int kColumns = kClientColumns + 1;

    // `timeBase`: seconds, or a sample count when negative. `secondHistory`:
    // also reserve windows in a second history when one is attached.
    PWave(const ParamHeader& header, DisplayHistory* history, PWave* master, bool secondHistory, float timeBase,
          bool syncFlag);

    void applyMode(std::int32_t mode) override;
    bool takeClientChanged(int column) override;
    const char* valueText(int index) override;
    void setValueText(int index, const char* text) override;
    float valueAsFloat(int) const override { return timeBase_ / 1024.0f; }
    bool setValueFromFloat(int index, float value) override;
    const char* displayText() override;

    // The wave producer is about to read a window; false when the history is too short for it.
    virtual bool reserveWindow(int column, float seconds, std::int32_t samples);
    // Whether the producer may place its window for live refresh.
    virtual bool alignWindow() const;

    // The time base at the end of the master chain.
    float timeBaseSeconds() const;
    // Zooms by `factor` (on the master when linked) within 0.0025 to 10 s; true when the time base changed.
    bool zoomTimeBase(float factor);

    float timeBase() const { return timeBase_; }
    PWave* master() const { return master_; }
    DisplayHistory* history() const { return history_; }
    bool secondHistoryFlag() const { return secondHistoryFlag_; }
    bool syncFlag() const { return syncFlag_; }
    float syncLimit() const { return syncLimit_; }
    float refreshTime() const { return refreshTime_; }
    std::int32_t columnOffset() const { return columnOffset_; }
    void setColumnOffset(std::int32_t offset) { columnOffset_ = offset; }
    // Read and cleared by the wave producer; two, one per set of column buffers.
    bool takeRedraw(int set);
    // Held by the wave producer while it fills a column's buffers; null for a column outside 0 to 30.
    TimedMutex* columnLock(int column);

private:
    bool newDataFor(int slot) const { return newData_[static_cast<std::size_t>(slot)]; }
    int slotOf(int column) const;
    void setRedraw();
    bool setTimeBase(float timeBase);

    bool secondHistoryFlag_;
    DisplayHistory* history_;
    DisplayHistory* secondHistory_ = nullptr;
    bool syncFlag_;
    float timeBase_;
    std::array<std::int32_t, kColumns> lastRead_;
    PWave* master_;
    std::array<bool, kColumns> newData_{};
    float refreshTime_ = 0.0f;
    std::array<float, kColumns> timeBaseSent_;
    std::array<bool, 2> redraw_{true, true};
    float syncLimit_ = 0.06f;
    std::array<TimedMutex, kClientColumns> columnLocks_;
    std::int32_t columnOffset_ = 0;
};

// The spectrum display of the composite signal.
class PMpx : public PWave {
public:
    static constexpr std::int32_t kSpectrumTop = 62000;

    // A window of 8,192 samples, live refresh on, no master.
    PMpx(const ParamHeader& header, DisplayHistory* history);

    bool alignWindow() const override { return syncFlag(); }

    std::int32_t spectrumTop() const { return spectrumTop_; }

private:
    std::int32_t spectrumTop_ = kSpectrumTop;
};

// The receiver status panel; it points at the packet-reception history that
// the web interface's receiver display reads, which it does not own.
class PQdrxReceiver : public Param {
public:
    PQdrxReceiver(const ParamHeader& header, PacketHistory* receiverStatus);

    PacketHistory* receiverStatus() const { return receiverStatus_; }

private:
    PacketHistory* receiverStatus_;
};

// A group node; a group runs to the next node whose depth is not greater.
class PSubLevel : public Param {
public:
    PSubLevel(const ParamHeader& header, std::int32_t depth);

    bool isActive() const override { return true; }
    std::int32_t depth() const { return depth_; }

private:
    std::int32_t depth_;
};

// A heading; its label is the title followed by '|'. The style is the number
// of page columns its group box spans.
class PHr : public Param {
public:
    PHr(const ParamHeader& header, std::int32_t style);

    bool isActive() const override { return true; }
    const char* labelText(int column, int nameIndex) override;
    std::int32_t style() const { return style_; }

private:
    std::int32_t style_;
};

// A line break: id -1, never found by id, label empty. The style is the width
// in page columns of the page column it starts.
class PBr : public Param {
public:
    PBr(const ParamHeader& header, std::int32_t style);

    const char* labelText(int column, int nameIndex) override;
    std::int32_t style() const { return style_; }

private:
    std::int32_t style_;
};
