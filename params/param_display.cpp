#include "params/param_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "params/param_text.h"

namespace {

// Layout elements and the receiver panel carry no short code, section or key.
ParamHeader layoutHeader(const ParamHeader& header, std::int32_t id, const NameList& names) {
    ParamHeader plain;
    plain.owner = header.owner;
    plain.texts = header.texts;
    plain.id = id;
    plain.names = names;
    return plain;
}

const NameList& oneEmptyName() {
    static const NameList names = makeNameList("");
    return names;
}

// Announces a window to one history; false when the history cannot hold it.
bool reserveIn(DisplayHistory& history, float seconds, std::int32_t samples) {
    const float rate = history.sampleRate();
    const float divisor = std::max(1.0f, rate);
    std::int64_t extra = 0;
    if (!(static_cast<float>(samples) / divisor > 0.1f) && std::isfinite(seconds) && seconds > 0.0f) {
        extra = static_cast<std::int64_t>(std::trunc(static_cast<double>(seconds) * rate));
    }
    const std::int64_t need = static_cast<std::int64_t>(samples) + extra +
                              static_cast<std::int64_t>(history.channelCount()) * 65536;
    const std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    history.reserveWindow(static_cast<std::int32_t>(std::clamp<std::int64_t>(need, 0, limit)));
    return need <= history.length();
}

}  // namespace

// ---------------------------------------------------------------- PWave

PWave::PWave(const ParamHeader& header, DisplayHistory* history, PWave* master, bool secondHistory, float timeBase,
             bool syncFlag)
    : Param(header, kTypeWave),
      secondHistoryFlag_(secondHistory),
      history_(history),
      syncFlag_(syncFlag),
      timeBase_(std::isnan(timeBase) ? kMinimumTimeBase : timeBase),
      master_(master) {
    setNames(oneEmptyName());
    const bool keyed = header.key.primary[0] != '\0';
    setSaved(keyed);
    setPersistent(keyed);
    setWidgetHeight(100);
    lastRead_.fill(-1);
    timeBaseSent_.fill(-1.0f);
}

int PWave::slotOf(int column) const {
    const int slot = column + columnOffset_;
    return slot >= 0 && slot < kColumns ? slot : -1;
}

void PWave::setRedraw() { redraw_.fill(true); }

bool PWave::takeRedraw(int set) {
    if (set < 0 || set > 1) return false;
    const bool redraw = redraw_[static_cast<std::size_t>(set)];
    redraw_[static_cast<std::size_t>(set)] = false;
    return redraw;
}

TimedMutex* PWave::columnLock(int column) {
    if (column < 0 || column >= kClientColumns) return nullptr;
    return &columnLocks_[static_cast<std::size_t>(column)];
}

bool PWave::takeClientChanged(int column) {
    if (column == kWalkColumn) return Param::takeClientChanged(column);
    if (column < 0 || column >= kClientColumns) return false;
    const int slot = slotOf(column);
    if (slot < 0) return false;
    float timeBase = timeBase_;
    bool decision = false;
    if (master_ != nullptr) {
        const int masterSlot = master_->slotOf(column);
        decision = masterSlot >= 0 && master_->newDataFor(masterSlot);
        timeBase = master_->timeBaseSeconds();
    } else {
        // The history keeps positions for the browser columns only.
        if (history_ != nullptr && slot < kClientColumns) {
            const std::int64_t written = history_->columnPosition(slot);
            std::int64_t arrived = written - lastRead_[static_cast<std::size_t>(slot)];
            if (arrived < 0) arrived += history_->length();
            const float window = std::min(std::fabs(timeBase), 0.03333f);
            const auto needed = static_cast<std::int64_t>(window * history_->sampleRate());
            if (needed < arrived) {
                decision = true;
                lastRead_[static_cast<std::size_t>(slot)] = static_cast<std::int32_t>(written);
            }
        }
        newData_[static_cast<std::size_t>(slot)] = decision;
    }
    float& sent = timeBaseSent_[static_cast<std::size_t>(slot)];
    if (timeBase != sent) {
        sent = timeBase;
        setRedraw();
        return true;
    }
    return decision;
}

const char* PWave::valueText(int) {
    if (!isSaved()) return nullptr;
    char* out = threadValueTextArea();
    std::snprintf(out, ClientTextBuffers::kAreaBytes, "%f", static_cast<double>(timeBase_));
    return out;
}

bool PWave::setTimeBase(float timeBase) {
    if (std::isnan(timeBase)) {
        reportRejected("Display {}: ignored a time base that is not a number", id());
        return false;
    }
    const float limited = std::clamp(timeBase, kMinimumTimeBase, kMaximumTimeBase);
    if (limited != timeBase) {
        reportRejected("Display {}: time base {} is outside {} to {} s, using {}", id(), timeBase, kMinimumTimeBase,
                       kMaximumTimeBase, limited);
    } else {
        acceptedInput();
    }
    if (limited == timeBase_) return false;
    timeBase_ = limited;
    markChanged();
    return true;
}

void PWave::setValueText(int, const char* text) {
    if (text == nullptr || *text == '\0') return;
    const double number = param_text::parseNumber(text);
    setTimeBase(std::isnan(number) ? NAN : static_cast<float>(std::clamp(number, -1e30, 1e30)));
    noteValueFromText();
}

bool PWave::setValueFromFloat(int, float value) { return setTimeBase(1024.0f * value); }

const char* PWave::displayText() {
    std::snprintf(displayBuffer_, sizeof displayBuffer_, "%.5f", static_cast<double>(timeBase_));
    return displayBuffer_;
}

void PWave::applyMode(std::int32_t mode) {
    zoomTimeBase(0.5f);
    Param::applyMode(mode);
}

bool PWave::reserveWindow(int, float seconds, std::int32_t samples) {
    if (history_ == nullptr) return false;
    const bool fits = reserveIn(*history_, seconds, samples);
    if (secondHistoryFlag_ && secondHistory_ != nullptr) return reserveIn(*secondHistory_, seconds, samples);
    return fits;
}

bool PWave::alignWindow() const {
    if (master_ != nullptr) return master_->alignWindow();
    if (!syncFlag_) return false;
    const float rate = history_ != nullptr ? history_->sampleRate() : 0.0f;
    const double window = timeBase_ < 0.0f ? -static_cast<double>(timeBase_)
                                           : std::trunc(static_cast<double>(timeBase_) * rate);
    if (window / std::max(1.0f, rate) > 0.1) return false;
    return timeBase_ <= syncLimit_;
}

float PWave::timeBaseSeconds() const {
    // Masters are built before the displays that follow them, so the chain ends.
    const PWave* display = this;
    while (display->master_ != nullptr) display = display->master_;
    return display->timeBase_;
}

bool PWave::zoomTimeBase(float factor) {
    if (master_ != nullptr) {
        const bool changed = master_->zoomTimeBase(factor);
        if (changed) setRedraw();
        return changed;
    }
    if (!(factor > 0.0f) || !std::isfinite(factor)) return false;
    float zoomed = std::min(10.0f, timeBase_ * factor);
    // Keeps halving and doubling on one ladder from the 10 s ceiling.
    if (zoomed > 4.9f && zoomed < 5.1f) zoomed = 6.4f;
    zoomed = std::max(zoomed, 0.0025f);
    if (!(zoomed < 12.5f) || zoomed == timeBase_) return false;
    timeBase_ = zoomed;
    refreshTime_ = 2.0f + std::min(std::fabs(zoomed), 0.03333f);
    setRedraw();
    return true;
}

// ---------------------------------------------------------------- PMpx

PMpx::PMpx(const ParamHeader& header, DisplayHistory* history) : PWave(header, history, nullptr, true, -8192.0f, true) {
    setTypeCode(kTypeMpx);
}

// ---------------------------------------------------------------- panels and layout

PQdrxReceiver::PQdrxReceiver(const ParamHeader& header, PacketHistory* receiverStatus)
    : Param(layoutHeader(header, header.id, oneEmptyName()), kTypeReceiver), receiverStatus_(receiverStatus) {
    setSaved(false);
}

PSubLevel::PSubLevel(const ParamHeader& header, std::int32_t depth)
    : Param(layoutHeader(header, header.id, header.names), kTypeSubLevel), depth_(depth) {}

PHr::PHr(const ParamHeader& header, std::int32_t style)
    : Param(layoutHeader(header, header.id, header.names), kTypeHeading), style_(style) {
    setSaved(false);
}

const char* PHr::labelText(int column, int nameIndex) {
    char* out = labelTarget(column, nameIndex);
    if (out == nullptr) return nullptr;
    param_text::formatDisplay(out, ClientTextBuffers::kMaxTextLength + 1, "%s|",
                              {param_text::FormatArg::text(name(nameIndex))});
    return out;
}

PBr::PBr(const ParamHeader& header, std::int32_t style)
    : Param(layoutHeader(header, -1, oneEmptyName()), kTypeLineBreak), style_(style) {
    setSaved(false);
    setPersistent(false);
}

const char* PBr::labelText(int column, int nameIndex) {
    char* out = labelTarget(column, nameIndex);
    if (out == nullptr) return nullptr;
    out[0] = '\0';
    return out;
}
