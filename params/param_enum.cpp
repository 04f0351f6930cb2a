#include "params/param_enum.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "params/param_text.h"
#include "runtime/utf8_text.h"
#include "platform/serial_devices.h"

namespace {

std::vector<EnumOption> optionsOf(std::initializer_list<EnumOption> options) { return std::vector<EnumOption>(options); }

EnumOption option(std::int32_t value, const char* key, const char* label) {
    EnumOption o;
    o.value = value;
    o.key = key;
    o.label = label;
    return o;
}

}  // namespace

std::span<const EnumOption> deemphasisOptions() {
    static const std::vector<EnumOption> table = optionsOf({
        option(0, "None", "None"),
        option(1, "50", "50 \xC2\xB5s"),
        option(2, "75", "75 \xC2\xB5s"),
    });
    return table;
}

std::vector<EnumOption> nmeaPortOptionsFor(std::span<const std::string> unnumbered) {
    std::vector<EnumOption> options{option(-1, "Other input", "Custom input")};
    // The numbered ports keep the keys settings files hold; each entry shows the device it opens.
    for (std::int32_t port = 1; port <= platform::kNumberedSerialPorts; ++port) {
        const std::string key = "COM" + std::to_string(port);
        const std::string device = platform::serialDeviceOfNumber(port, unnumbered);
        options.push_back(option(port, key.c_str(), device.c_str()));
    }
    for (std::size_t i = 0; i < unnumbered.size(); ++i) {
        const auto value = platform::kFirstFoundSerialDevice + static_cast<std::int32_t>(i);
        options.push_back(option(value, unnumbered[i].c_str(), unnumbered[i].c_str()));
    }
    return options;
}

std::span<const EnumOption> nmeaPortOptions() {
    static const std::vector<EnumOption> table = nmeaPortOptionsFor(platform::serialDevicesAtStart());
    return table;
}

std::span<const EnumOption> testSignalOptions() {
    static const std::vector<EnumOption> table = optionsOf({
        option(0, "Sine", "Sine"),
        option(1, "Square", "Square"),
        option(3, "400 Hz Sine", "400 Hz Sine"),
        option(11, "Sweep 30 - 60 000 Hz", "Sweep 30 - 60 000 Hz"),
        option(12, "Sweep 10 - 80 000 Hz", "Sweep 10 - 80 000 Hz (extreme)"),
        option(4, "5023.1 Hz Bessel null", "5023.1 Hz Bessel null"),
        option(5, "6360.8 Hz Bessel null", "6360.8 Hz Bessel null"),
        option(6, "8665.6 Hz Bessel null", "8665.6 Hz Bessel null"),
        option(7, "13587.0 Hz Bessel null", "13587.0 Hz Bessel null"),
        option(8, "31189.4 Hz Bessel null", "31189.4 Hz Bessel null"),
        option(9, "Sawtooth with pause", "Sawtooth w. pause (for AM)"),
        option(10, "Sawtooth flat bottom", "Sawtooth flat bottom (for AM)"),
    });
    return table;
}

PEnum::PEnum(const ParamHeader& header, std::span<const EnumOption> options, bool allowCustom, std::int32_t floatScale,
             std::int32_t value)
    : Param(header, kTypeEnum),
      options_(options),
      floatScale_(floatScale),
      default_(value),
      stored_(value),
      entered_(value),
      allowCustom_(allowCustom) {
    setPersistent(true);
    setValue(value);
}

std::int32_t PEnum::clampedIndex() const {
    const std::int32_t upper = customSelected_ ? optionCount() + 1 : optionCount();
    const std::int32_t index = selected_ < upper ? selected_ : upper - 1;
    return index < 0 ? 0 : index;
}

std::int32_t PEnum::selectedValue() const {
    if (customSelected_) return kNoSelection;
    const std::int32_t index = clampedIndex();
    if (index >= optionCount()) return kNoSelection;
    return options_[static_cast<std::size_t>(index)].value;
}

bool PEnum::holdsPlaceholder() const {
    // The entry valueText gives: a value no option has leaves the index where it was.
    const std::int32_t index = clampedIndex();
    if (customSelected_ && index == optionCount()) return false;
    return index < optionCount() && options_[static_cast<std::size_t>(index)].placeholder;
}

bool PEnum::setValue(std::int32_t value) {
    const std::int32_t count = optionCount();
    if (customSelected_ && value == kNoSelection) {
        if (selected_ == count) return false;
        selected_ = count;
        markChanged();
        return true;
    }
    std::int32_t found = -1;
    for (std::int32_t i = 0; i < count; ++i) {
        if (options_[static_cast<std::size_t>(i)].value == value) found = i;
    }
    bool changed = false;
    if (found >= 0) {
        changed = customSelected_ || found != selected_;
        customSelected_ = false;
        selected_ = found;
    } else if (allowCustom_) {
        changed = !customSelected_;
        customSelected_ = true;
    } else if (count == 0) {
        return false;
    } else {
        // The default value is taken as a position; reading the selection keeps it inside the list.
        changed = customSelected_ || default_ != selected_;
        customSelected_ = false;
        selected_ = default_;
    }
    if (changed) markChanged();
    return changed;
}

void PEnum::setStoredValue(std::int32_t value) {
    if (value == stored_) return;
    setHasStoredValue();
    stored_ = value;
    markChanged();
}

void PEnum::applyMode(std::int32_t mode) {
    applyValueMode(mode, entered_, default_, stored_, [this](std::int32_t v) { setValue(v); });
}

bool PEnum::isSaved() const { return Param::isSaved() && optionCount() > 0; }

const char* PEnum::valueText(int) {
    const std::int32_t index = clampedIndex();
    const char* source = "";
    if (customSelected_ && index == optionCount()) {
        source = customText_;
    } else if (index < optionCount()) {
        source = options_[static_cast<std::size_t>(index)].key.c_str();
    }
    char* out = threadValueTextArea();
    copyBounded(out, source, kCustomTextLength - 1);
    return out;
}

void PEnum::setValueText(int, const char* text) {
    if (text == nullptr) text = "";
    if (param_text::hasControlCharacter(text)) {
        reportSetting("refused a choice with a control character");
        return;
    }
    if (!utf8_text::isUtf8(text)) {
        reportSetting("refused a choice that is not UTF-8");
        return;
    }
    // Blanks around a text are no part of it: the settings file drops them
    // too, so the running choice is the one the next start reads.
    const std::string_view typed = param_text::withoutBlanks(text);
    bool matched = false;
    for (std::int32_t i = 0; i < optionCount(); ++i) {
        const EnumOption& option = options_[static_cast<std::size_t>(i)];
        if (std::string_view(option.key) != typed) continue;
        // Leaving the not-detected entry changes what every browser shows,
        // even when the option under it stays the same.
        const bool changed = i != selected_ || option.value != entered_ || customSelected_;
        selected_ = i;
        entered_ = option.value;
        customSelected_ = false;
        if (changed) markChanged();
        matched = true;
    }
    if (matched) {
        noteValueFromText();
        return;
    }
    // Kept and shown as not detected, so that the operator sees what was asked for.
    // Texts that are cut end between two characters.
    reportSetting("'{}' is not one of its choices, shown as not detected",
                  typed.substr(0, utf8_text::utf8Prefix(typed, kShownLength)));
    copyBounded(customText_, typed.data(), utf8_text::utf8Prefix(typed, kCustomTextLength));
    std::snprintf(notDetectedText_, sizeof notDetectedText_, "%.*s (not detected)",
                  static_cast<int>(utf8_text::utf8Prefix(customText_, 113)), customText_);
    customSelected_ = true;
    selected_ = optionCount() + 1;
    markChanged();
}

float PEnum::valueAsFloat(int) const {
    if (floatScale_ == 0) return static_cast<float>(selectedValue());
    return static_cast<float>(selectedValue()) / static_cast<float>(floatScale_);
}

bool PEnum::setValueFromFloat(int, float value) {
    if (std::isnan(value)) {
        reportSetting("ignored a value that is not a number");
        return false;
    }
    const double scaled = static_cast<double>(value) * floatScale_ + (value < 0.0f ? -0.125 : 0.125);
    const std::int64_t whole = param_text::truncateToInt64(scaled);
    const std::int32_t limited = whole > INT32_MAX ? INT32_MAX : (whole < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(whole));
    return setValue(limited);
}

const char* PEnum::displayText() {
    const std::int32_t index = clampedIndex();
    if (customSelected_ && index == optionCount()) return "---";
    if (index < optionCount()) return options_[static_cast<std::size_t>(index)].label.c_str();
    return "";
}

const char* PEnum::labelText(int column, int nameIndex) {
    char* out = labelTarget(column, nameIndex);
    if (out == nullptr) return nullptr;
    const char* shown = "";
    if (customSelected_) {
        shown = notDetectedText_;
    } else if (optionCount() > 0) {
        shown = options_[static_cast<std::size_t>(clampedIndex())].label.c_str();
    }
    param_text::formatDisplay(out, ClientTextBuffers::kMaxTextLength + 1, name(nameIndex),
                              {param_text::FormatArg::text(shown)});
    return out;
}
