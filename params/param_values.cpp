#include "params/param_values.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "params/number_text.h"
#include "params/param_text.h"
#include "runtime/utf8_text.h"

using param_text::FormatArg;

// ---------------------------------------------------------------- PBool

PBool::PBool(const ParamHeader& header, bool value, std::int32_t switchType)
    : Param(header, kTypeBool), value_(value), default_(value), stored_(value), entered_(value), switchType_(switchType) {
    setPersistent(true);
}

void PBool::applyMode(std::int32_t mode) {
    applyValueMode(mode, entered_, default_, stored_, [this](bool v) { setValue(v); });
}

const char* PBool::valueText(int) {
    char* out = threadValueTextArea();
    std::snprintf(out, ClientTextBuffers::kAreaBytes, "%d", value_ ? 1 : 0);
    return out;
}

void PBool::setValueText(int, const char* text) {
    if (text == nullptr || *text == '\0') return;
    const std::optional<double> number = number_text::wholeNumber(text);
    if (!number || (*number != 0.0 && *number != 1.0)) {
        reportSetting("'{}' is neither 0 nor 1, keeping {}", text, value_ ? 1 : 0);
        return;
    }
    acceptedInput();
    setValue(*number != 0.0);
    if (entered_ != value_) {
        entered_ = value_;
        markChanged();
    }
    noteValueFromText();
}

float PBool::valueAsFloat(int) const { return value_ ? 1.0f : 0.0f; }

bool PBool::setValueFromFloat(int, float value) { return setValue(value >= 0.5f); }

const char* PBool::displayText() { return value_ ? "YES" : "NO"; }

const char* PBool::labelText(int column, int nameIndex) {
    char* out = labelTarget(column, nameIndex);
    if (out == nullptr) return nullptr;
    param_text::formatDisplay(out, ClientTextBuffers::kMaxTextLength + 1, name(nameIndex),
                          {FormatArg::text(value_ ? "YES" : "NO")});
    return out;
}

bool PBool::setValue(bool value) {
    if (value == value_) return false;
    value_ = value;
    markChanged();
    return true;
}

void PBool::setStoredValue(bool value) {
    if (value == stored_) return;
    setHasStoredValue();
    stored_ = value;
    markChanged();
}

// ---------------------------------------------------------------- PInt

PInt::PInt(const ParamHeader& header, std::int64_t maximum, std::int64_t floatScale, std::int64_t value)
    : Param(header, kTypeInt), maximum_(maximum < 0 ? 0 : maximum), floatScale_(floatScale) {
    setPersistent(true);
    value_ = limit(value);
    default_ = stored_ = entered_ = value_;
}

std::int64_t PInt::limit(std::int64_t value) {
    const std::int64_t limited = value < minimum_ ? minimum_ : (value > maximum_ ? maximum_ : value);
    if (limited != value) {
        reportSetting("{} is outside {} to {}, using {}", value, minimum_, maximum_,
                       limited);
    } else {
        acceptedInput();
    }
    return limited;
}

void PInt::applyMode(std::int32_t mode) {
    applyValueMode(mode, entered_, default_, stored_, [this](std::int64_t v) { setValue(v); });
}

const char* PInt::valueText(int) {
    char* out = threadValueTextArea();
    std::snprintf(out, ClientTextBuffers::kAreaBytes, "%lld", static_cast<long long>(value_));
    return out;
}

void PInt::setValueText(int, const char* text) {
    if (text != nullptr && *text != '\0') {
        // Only a whole number in the range is taken; anything else keeps the value.
        const std::optional<double> number = number_text::wholeNumber(text);
        if (!number) {
            reportSetting("'{}' is not a number, keeping {}", text, value_);
            return;
        }
        if (std::trunc(*number) != *number) {
            reportSetting("'{}' is not a whole number, keeping {}", text, value_);
            return;
        }
        if (!(*number >= static_cast<double>(minimum_) && *number <= static_cast<double>(maximum_))) {
            reportSetting("{} is outside {} to {}, keeping {}", text, minimum_, maximum_, value_);
            return;
        }
        setValue(static_cast<std::int64_t>(*number));
        noteValueFromText();
    }
    entered_ = value_;
}

float PInt::valueAsFloat(int) const {
    if (floatScale_ == 0) return static_cast<float>(value_);
    return static_cast<float>(value_) / static_cast<float>(floatScale_);
}

bool PInt::setValueFromFloat(int, float value) {
    if (std::isnan(value)) {
        reportSetting("ignored a value that is not a number");
        return false;
    }
    const double scaled = static_cast<double>(value) * static_cast<double>(floatScale_) + 0.125;
    return setValue(param_text::truncateToInt64(scaled));
}

const char* PInt::displayText() {
    std::snprintf(displayBuffer_, sizeof displayBuffer_, "%lld", static_cast<long long>(value_));
    return displayBuffer_;
}

const char* PInt::labelText(int column, int nameIndex) {
    char* out = labelTarget(column, nameIndex);
    if (out == nullptr) return nullptr;
    param_text::formatDisplay(out, ClientTextBuffers::kMaxTextLength + 1, name(nameIndex),
                          {FormatArg::integer(value_ + displayOffset_)});
    return out;
}

float PInt::toPosition(std::int64_t value) const {
    const std::int64_t span = maximum_ - minimum_;
    if (span == 0) return 0.0f;
    return static_cast<float>(value - minimum_) / static_cast<float>(span);
}

float PInt::stepCount() const {
    if (step_ == 0) return 0.0f;
    return static_cast<float>((maximum_ - minimum_) / step_);
}

void PInt::setFromPosition(float position) {
    if (std::isnan(position)) {
        reportSetting("ignored a slider position that is not a number");
        return;
    }
    if (position < 0.0f || position > 1.0f) {
        const float clamped = position < 0.0f ? 0.0f : 1.0f;
        reportSetting("slider position {} is outside 0 to 1, using {}", position,
                       clamped);
        position = clamped;
    }
    const std::int64_t steps = param_text::truncateToInt64(stepCount() * position + 0.5f);
    setValue(minimum_ + steps * step_);
}

const char* PInt::clientValueText(int column, int nameIndex) {
    if (name(nameIndex) == nullptr) return nullptr;
    char* out = numberArea(column);
    if (out == nullptr) return nullptr;
    char conversion[32];
    param_text::firstConversion(conversion, name(nameIndex), 'i');
    param_text::formatDisplay(out, ClientTextBuffers::kMaxTextLength + 1, conversion,
                          {FormatArg::integer(value_ + displayOffset_)});
    return out;
}

std::string PInt::setFromText(const char* text) {
    const std::string_view typed = text != nullptr ? text : "";
    std::string refusal = number_text::refusal(typed, typedRange());
    if (!refusal.empty()) {
        reportSetting("'{}' refused: {}", typed, refusal);
        return refusal;
    }
    setValue(static_cast<std::int64_t>(*number_text::wholeNumber(typed)) - displayOffset_);
    return {};
}

number_text::NumberRange PInt::typedRange() const {
    return {static_cast<double>(minimum_ + displayOffset_), static_cast<double>(maximum_ + displayOffset_), 0,
            std::string(param_text::unitPart(name(0))), true};
}

number_text::NumberRange PInt::valueRange() const {
    return {static_cast<double>(minimum_), static_cast<double>(maximum_), 0, {}, true};
}

bool PInt::setValue(std::int64_t value) {
    value = limit(value);
    if (value == value_) return false;
    value_ = value;
    markChanged();
    return true;
}

void PInt::setStoredValue(std::int32_t value) {
    if (stored_ == static_cast<std::int64_t>(value)) return;
    setHasStoredValue();
    stored_ = value;
    markChanged();
}

// ---------------------------------------------------------------- PDec

PDec::PDec(const ParamHeader& header, std::int32_t value) : PInt(header, kMaximum, kFloatScale, value) {
    setTypeCode(kTypeDec);
}

const char* PDec::clientValueText(int column, int) {
    char* out = numberArea(column);
    if (out == nullptr) return nullptr;
    std::snprintf(out, ClientTextBuffers::kAreaBytes, "%lld", static_cast<long long>(value_));
    return out;
}

// ---------------------------------------------------------------- PString

PString::PString(const ParamHeader& header, std::int32_t maxLength, const char* text, const char* pattern)
    : Param(header, kTypeString), maxLength_(maxLength < 0 ? 0 : maxLength), pattern_(pattern != nullptr ? pattern : "") {
    setPersistent(true);
    const std::size_t bytes = static_cast<std::size_t>(maxLength_) + 1;
    text_.reset(new char[bytes]());
    default_.reset(new char[bytes]());
    stored_.reset(new char[bytes]());
    entered_.reset(new char[bytes]());
    for (char* buffer : {text_.get(), default_.get(), stored_.get(), entered_.get()}) copyText(buffer, text);
    // A pattern that does not compile admits nothing rather than everything.
    if (!pattern_.valid()) {
        reportRejected("Setting {} ({}): the pattern '{}' is not valid; no text is accepted", label(), id(),
                       pattern_.text());
    }
}

void PString::copyText(char* target, const char* source) const {
    // A text longer than the field ends before the character the limit cuts.
    const std::string_view text = source != nullptr ? source : "";
    const std::size_t length = utf8_text::utf8Prefix(text, static_cast<std::size_t>(maxLength_));
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

std::string PString::refusalOf(const char* text) const {
    // The text itself may be secret (the stream key): only its length is told.
    const std::string_view typed = text != nullptr ? text : "";
    if (param_text::hasControlCharacter(text)) return "A control character: a text without one is needed";
    if (!utf8_text::isUtf8(typed)) return "Not UTF-8: a text in UTF-8 is needed";
    if (typed.size() > static_cast<std::size_t>(maxLength_)) {
        return fmt::format("Too long: {} bytes, at most {} fit", typed.size(), maxLength_);
    }
    return {};
}

bool PString::equalsText(const char* a, const char* b) const {
    return std::strncmp(a != nullptr ? a : "", b != nullptr ? b : "", static_cast<std::size_t>(maxLength_)) == 0;
}

bool PString::matchesPattern(const char* text) const { return pattern_.matches(text); }

bool PString::setClientText(const char* text) {
    if (const std::string reason = refusalOf(text); !reason.empty()) {
        // The text itself may be secret: it is not shown.
        reportSetting("refused a text: {}", reason);
        return false;
    }
    acceptedInput();
    return setText(text);
}

bool PString::setText(const char* text) {
    if (text == nullptr) text = "";
    if (equalsText(text, text_.get())) return false;
    if (!matchesPattern(text)) return false;
    copyText(text_.get(), text);
    markChanged();
    return true;
}

void PString::setValueText(int, const char* text) {
    // The text itself may be secret (the stream key): only its length is reported.
    // A stored text longer than the field is cut, between two characters.
    if (text != nullptr && std::strlen(text) > static_cast<std::size_t>(maxLength_)) {
        reportSetting("text longer than {} bytes, cut", maxLength_);
    }
    setText(text);
    if (!equalsText(text_.get(), entered_.get())) {
        copyText(entered_.get(), text_.get());
        markChanged();
    }
    noteValueFromText();
}

void PString::applyMode(std::int32_t mode) {
    if (!takesModes()) return;
    const bool storedIsDefault = equalsText(stored_.get(), default_.get());
    if (!(mode == 4 && storedIsDefault)) {
        if (mode == 0 && !equalsText(entered_.get(), default_.get())) {
            copyText(entered_.get(), default_.get());
            markChanged();
        }
        if ((mode == 3 || mode == 4) && !equalsText(entered_.get(), stored_.get())) {
            copyText(entered_.get(), stored_.get());
            markChanged();
        }
        setText(mode == 1 ? default_.get() : entered_.get());
    }
    setState(mode);
}

const char* PString::labelText(int column, int nameIndex) {
    char* out = labelTarget(column, nameIndex);
    if (out == nullptr) return nullptr;
    param_text::formatDisplay(out, ClientTextBuffers::kMaxTextLength + 1, name(nameIndex),
                              {FormatArg::text(text_.get())});
    return out;
}

const char* PString::withheldLabelText(int column, int nameIndex) {
    char* out = labelTarget(column, nameIndex);
    if (out == nullptr) return nullptr;
    param_text::formatDisplay(out, ClientTextBuffers::kMaxTextLength + 1, name(nameIndex), {FormatArg::text("")});
    return out;
}

// ---------------------------------------------------------------- PButton

namespace {

ParamHeader buttonHeader(const ParamHeader& header) {
    ParamHeader plain;
    plain.owner = header.owner;
    plain.texts = header.texts;
    plain.id = header.id;
    plain.names = header.names;
    return plain;
}

}  // namespace

PButton::PButton(const ParamHeader& header, std::function<void()> action)
    : Param(buttonHeader(header), kTypeButton), ParamButton(std::move(action), std::string(Param::label())) {}
