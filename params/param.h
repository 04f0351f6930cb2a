#pragma once
// Param: one setting, read-out, display or layout element of the parameter
// tree. The settings file, the walks and the web interface handle every element
// through this interface without knowing its class.
//
// Change marking: a setter that really changes something sets the element's
// value-changed byte for every change column (the 31 browser columns and the
// walks' column 31), reports the change to the owner once the model is attached,
// and sets the state to 5. A setter given the value already held does nothing.
//
// Parameters take no lock of their own: every caller that sets one holds the
// model's settings lock (ParameterModel::lockSettings). The change bytes
// are atomic because browsers consume them while the message list, which any
// thread may post to, sets them.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "params/client_text_buffers.h"
#include "params/param_owner.h"
#include "params/param_records.h"
#include "runtime/log_limiter.h"
#include "runtime/logger.h"
#include "runtime/utf8_text.h"

class ParamSlider;

// Names, for as long as it lives, the limiter through which the calling
// thread's reports of refused or clamped input go: a request from the web
// sets one, so that no client can write a log line per request (at most one a
// second for each kind of report; the next one that goes out counts the ones
// left out). The limiter takes no lock: every thread that uses it holds the
// settings lock meanwhile.
class LimitedReports {
public:
    explicit LimitedReports(LogLimiter& limiter) : previous_(current_) { current_ = &limiter; }
    ~LimitedReports() { current_ = previous_; }
    LimitedReports(const LimitedReports&) = delete;
    LimitedReports& operator=(const LimitedReports&) = delete;

    // The calling thread's limiter, or null.
    static LogLimiter* current() { return current_; }

private:
    static inline thread_local LogLimiter* current_ = nullptr;
    LogLimiter* previous_;
};

// Names, for as long as it lives, where the texts that the calling thread
// hands to parameter setters come from, so that a refused or clamped value is
// reported where the operator can find it: the settings file names the
// section and key of each value it reads.
// With `collected`, the reports go there ("<source>: <what>") instead of to
// the log, for the reader to tell them in an order and a number of its own.
class InputSource {
public:
    explicit InputSource(std::string name, std::vector<std::string>* collected = nullptr)
        : name_(std::move(name)), previous_(current_), previousCollected_(collected_) {
        current_ = name_.c_str();
        collected_ = collected;
    }
    ~InputSource() {
        current_ = previous_;
        collected_ = previousCollected_;
    }
    InputSource(const InputSource&) = delete;
    InputSource& operator=(const InputSource&) = delete;

    // The innermost source of the calling thread, or null.
    static const char* current() { return current_; }
    // Where the innermost source collects its reports, or null.
    static std::vector<std::string>* collected() { return collected_; }

private:
    static inline thread_local const char* current_ = nullptr;
    static inline thread_local std::vector<std::string>* collected_ = nullptr;
    std::string name_;
    const char* previous_;
    std::vector<std::string>* previousCollected_;
};

// Class codes of the parameters; the walks, the settings file and the web
// interface branch on them.
enum ParamType : std::int32_t {
    kTypeBool = 2,
    kTypeFloat = 3,
    kTypeFloatDb = 4,
    kTypeTilt = 7,
    kTypeInt = 8,
    kTypeDec = 10,
    kTypeEnum = 11,
    kTypeSubLevel = 15,
    kTypeString = 17,
    kTypeWave = 22,
    kTypeMpx = 24,
    kTypeButton = 31,
    kTypeHeading = 41,
    kTypeLineBreak = 42,
    kTypeLink = 44,
    kTypeMessageList = 51,
    kTypeReceiver = 52,
};

// The state a parameter takes after a change through one of its setters.
inline constexpr std::int32_t kStateChanged = 5;
// The state a value parameter takes after a value read from text, when it takes modes.
inline constexpr std::int32_t kStateFromText = 2;

// What every parameter constructor takes besides its class's own values; a
// declaration table can hold one per entry.
struct ParamHeader {
    ParamOwner* owner = nullptr;
    ClientTextBuffers* texts = nullptr;
    std::int32_t id = -1;
    NameList names{};
    ShortCode shortCode{};
    TextRecord section{};
    TextRecord key{};
};

class Param {
public:
    Param(const ParamHeader& header, std::int32_t typeCode);
    virtual ~Param() = default;
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    // The uniform interface.
    virtual void applyMode(std::int32_t mode);
    virtual std::int32_t valueCount() const { return 1; }
    // Returns the column's value-changed byte and clears it; column 31 is the walks'.
    virtual bool takeClientChanged(int column);
    virtual bool isActive() const { return active_; }
    virtual bool isSaved() const { return saved_; }
    virtual bool isEnabled() const { return enabled_; }
    virtual const char* key(int index) const;
    virtual const TextRecord& keyRecord(int index) const;
    // Null: the element has no value and is not written to the settings file.
    // Other texts live in the calling thread's value-text area (or, for text
    // parameters, in the parameter) until that thread's next value text.
    virtual const char* valueText(int index);
    virtual void setValueText(int index, const char* text);
    virtual float valueAsFloat(int index) const;
    virtual bool setValueFromFloat(int index, float value);
    virtual const char* displayText();
    // Display name `nameIndex` as the label for a browser column, in that
    // column's label area; null past the last name (the end of a caller's loop).
    virtual const char* labelText(int column, int nameIndex);
    // The label as labelText gives it, with the value left empty.
    virtual const char* withheldLabelText(int column, int nameIndex) { return labelText(column, nameIndex); }
    virtual bool equalsStored() const { return false; }
    // The slider side of the numeric classes; null for every other element.
    virtual ParamSlider* slider() { return nullptr; }

    void markChanged();
    void setActive(bool active);
    void setEnabled(bool enabled);
    void setEditable(bool editable);
    // Hides the element from the web interface; marks no column.
    Param& hide();
    bool isVisible() const { return visible_; }
    // The value is a secret (a stream key, a password): no foreign page may read it.
    void markSecret() { secret_ = true; }
    bool holdsSecret() const { return secret_; }
    // A typed passphrase or key: once entered it goes back to no client at all,
    // which learns only whether one waits.
    void markWriteOnly() {
        secret_ = true;
        writeOnly_ = true;
    }
    bool isWriteOnly() const { return writeOnly_; }
    // Whether a reply to this reader leaves the value out.
    bool withholdsValue(bool mayReadSecrets) const { return writeOnly_ || (secret_ && !mayReadSecrets); }
    // labelText, or for a value withheld from the reader the label with an empty value.
    const char* labelTextFor(int column, int nameIndex, bool mayReadSecrets) {
        return withholdsValue(mayReadSecrets) ? withheldLabelText(column, nameIndex) : labelText(column, nameIndex);
    }
    bool isEditable() const { return editable_; }
    bool takeEnabledChanged(int column) { return take(enabledChanged_, column); }
    bool takeEditableChanged(int column) { return take(editableChanged_, column); }
    // Reads a value-changed byte without clearing it.
    bool valueChangedFor(int column) const;

    std::int32_t id() const { return id_; }
    std::int32_t typeCode() const { return typeCode_; }
    std::int32_t state() const { return state_.load(std::memory_order_relaxed); }
    std::int32_t nameCount() const { return names_.count; }
    // Display name n, or null past the last one.
    const char* name(int n) const;
    // The label of the first display name (the text before its '|').
    std::string_view label() const;
    const char* shortCode() const { return shortCode_.text; }
    const char* sectionText() const { return sectionText_; }
    const TextRecord& sectionRecord() const { return sectionRecord_; }
    const char* keyText() const { return keyText_; }

    bool takesModes() const { return takesModes_; }
    void setTakesModes(bool takesModes) { takesModes_ = takesModes; }
    void setSaved(bool saved) { saved_ = saved; }
    bool persistent() const { return persistent_; }
    bool hasStoredValue() const { return hasStoredValue_; }
    std::int32_t widgetWidth() const { return widgetWidth_; }
    std::int32_t widgetHeight() const { return widgetHeight_; }
    void setWidgetWidth(std::int32_t width) { widgetWidth_ = width; }
    void setWidgetHeight(std::int32_t height) { widgetHeight_ = height; }
    ParamOwner* owner() const { return owner_; }

protected:
    void setTypeCode(std::int32_t typeCode) { typeCode_ = typeCode; }
    void setPersistent(bool persistent) { persistent_ = persistent; }
    void setHasStoredValue() { hasStoredValue_ = true; }
    void setState(std::int32_t state) { state_.store(state, std::memory_order_relaxed); }
    // The mode rule of the value classes: 0 returns the entered value to the
    // default, 3 and 4 to the stored value, and then the value follows (mode 1
    // takes the default without touching the entered value); mode 4 leaves
    // the values of a parameter whose stored value is its default alone.
    template <typename T, typename Set>
    void applyValueMode(std::int32_t mode, T& entered, const T& defaultValue, const T& stored, Set set) {
        if (!takesModes_) return;
        if (!(mode == 4 && stored == defaultValue)) {
            if (mode == 0 && entered != defaultValue) {
                entered = defaultValue;
                markChanged();
            }
            if ((mode == 3 || mode == 4) && entered != stored) {
                entered = stored;
                markChanged();
            }
            set(mode == 1 ? defaultValue : entered);
        }
        setState(mode);
    }
    // The state after a value read from text (the settings file), when the parameter takes modes.
    void noteValueFromText() {
        if (takesModes_) setState(kStateFromText);
    }
    // Replaces the display names (classes whose names the constructor fixes).
    void setNames(const NameList& names);
    // Null for a column outside 0 to 30 or a parameter built without text buffers.
    char* labelArea(int column) const;
    char* numberArea(int column) const;
    // Display name n into the label area of `column`, or null.
    char* labelTarget(int column, int nameIndex) const;

    // Input that may not enter the parameter is reported once; a later accepted
    // value re-arms the report, so a read-out refreshed with the same bad value
    // does not flood the log.
    template <typename... Args>
    void reportRejected(fmt::format_string<Args...> format, Args&&... args) {
        if (rejectReported_) return;
        rejectReported_ = true;
        QuendrixLogger::Logger* logger = owner_ != nullptr ? owner_->logger() : nullptr;
        if (logger == nullptr) return;
        if (LogLimiter* limiter = LimitedReports::current()) {
            limiter->warning(*logger, format, std::forward<Args>(args)...);
        } else {
            logger->log(QuendrixLogger::kWarning, format, std::forward<Args>(args)...);
        }
    }
    void acceptedInput() { rejectReported_ = false; }

public:
    // A value from a new source (the next line of a settings file) is judged
    // and reported on its own, whatever became of the one before.
    void beginInput() { rejectReported_ = false; }

protected:
    // The same for a setting: "<subject>: <what>", the subject being the
    // source the calling thread reads from (see InputSource) or else
    // "Setting <label> (<id>)".
    template <typename... Args>
    void reportSetting(fmt::format_string<Args...> what, Args&&... args) {
        if (rejectReported_) return;
        rejectReported_ = true;
        QuendrixLogger::Logger* logger = owner_ != nullptr ? owner_->logger() : nullptr;
        if (logger == nullptr) return;
        std::uint32_t leftOut = 0;
        const LogLimiter::Kind kind = LogLimiter::kLine;
        if (LogLimiter* limiter = LimitedReports::current()) {
            // Each kind of report counts on its own.
            if (!limiter->admit(static_cast<fmt::string_view>(what).data(), kind, leftOut)) return;
        }
        std::string text;
        try {
            text = fmt::format(what, std::forward<Args>(args)...);
            if (leftOut != 0) text += fmt::format(" ({} repeats left out)", leftOut);
            // A text from outside may hold control bytes: the report shows them, and stays on its line.
            text = utf8_text::shownInReport(text);
        } catch (...) {
        }
        if (const char* source = InputSource::current()) {
            if (std::vector<std::string>* collected = InputSource::collected()) {
                try {
                    collected->push_back(fmt::format("{}: {}", source, text));
                } catch (...) {
                }
                return;
            }
            logger->log(QuendrixLogger::kWarning, "{}: {}", source, text);
        } else {
            logger->log(QuendrixLogger::kWarning, "Setting {} ({}): {}", label(), id(), text);
        }
    }

private:
    using ChangeBytes = std::array<std::atomic<std::uint8_t>, kChangeColumns>;
    static bool take(ChangeBytes& bytes, int column);
    static void setAll(ChangeBytes& bytes);
    void reportToOwner();

    ParamOwner* owner_;
    std::int32_t id_;
    std::int32_t typeCode_;
    bool active_ = true;
    bool saved_ = true;
    bool secret_ = false;
    bool writeOnly_ = false;
    bool takesModes_ = true;
    bool enabled_ = true;
    bool visible_ = true;
    bool editable_ = true;
    bool persistent_ = false;
    bool hasStoredValue_ = false;
    bool rejectReported_ = false;
    std::atomic<std::int32_t> state_{0};
    std::int32_t widgetWidth_ = 100;
    std::int32_t widgetHeight_ = 50;
    NameList names_;
    char sectionText_[kRecordTextLength + 1] = {};
    TextRecord sectionRecord_;
    char keyText_[kRecordTextLength + 1] = {};
    TextRecord keyRecord_;
    ShortCode shortCode_;
    ClientTextBuffers* texts_;
    ChangeBytes valueChanged_{};
    ChangeBytes enabledChanged_{};
    ChangeBytes editableChanged_{};

protected:
    // The 32-byte display text of the numeric classes.
    char displayBuffer_[32] = {};
};
