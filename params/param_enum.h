#pragma once
// PEnum: a value chosen from a list of options. Each option has a value, a key
// (the settings-file text, matched exactly when a text is set) and a label
// (shown to the user). A key from the settings file that the list no longer
// holds (a sound card or network adapter that has gone) is kept and shown as
// "(not detected)" instead of falling back to another entry, so saving the
// settings again does not lose it. Its value reads as kNoSelection.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "params/param.h"

struct EnumOption {
    std::int32_t value = 0;
    std::string key;
    std::string label;
    // Carried along for the sound-card lists; 0 in every table here.
    std::int32_t level = 0;
    std::uint8_t flag = 0;
    std::int32_t number = 0;
    // Stands for no choice at all (the sound-card list's "No sound cards
    // found"): the settings file never holds it.
    bool placeholder = false;
};

// The fixed option tables; they live until process exit. Labels are UTF-8, as
// every text of the decoder.
std::span<const EnumOption> deemphasisOptions();
// The NMEA device list: "Other input" (the named device), the numbered serial
// ports 1 to 15 (keys COM1 to COM15, labelled /dev/ttyS0 to /dev/ttyS14), then
// the other serial devices in `unnumbered`, keyed and labelled by their paths.
std::vector<EnumOption> nmeaPortOptionsFor(std::span<const std::string> unnumbered);
// That list for the devices found at start.
std::span<const EnumOption> nmeaPortOptions();
std::span<const EnumOption> testSignalOptions();

class PEnum : public Param {
public:
    static constexpr std::int32_t kNoSelection = -9999;
    static constexpr std::size_t kCustomTextLength = 128;
    // How much of a refused text a report shows.
    static constexpr std::size_t kShownLength = 64;

    // The options are not copied: the list must outlive the parameter.
    // `allowCustom`: setValue may select a value that no option carries.
    PEnum(const ParamHeader& header, std::span<const EnumOption> options, bool allowCustom, std::int32_t floatScale,
          std::int32_t value);

    void applyMode(std::int32_t mode) override;
    bool isSaved() const override;
    const char* valueText(int index) override;
    void setValueText(int index, const char* text) override;
    float valueAsFloat(int index) const override;
    bool setValueFromFloat(int index, float value) override;
    const char* displayText() override;
    const char* labelText(int column, int nameIndex) override;
    bool equalsStored() const override { return selectedValue() == stored_; }

    // True when the selection changed.
    bool setValue(std::int32_t value);
    void setStoredValue(std::int32_t value);

    // The entry to show: selected, limited to the list (and the not-detected entry while it is selected).
    std::int32_t clampedIndex() const;
    // The value of the selected option, or kNoSelection.
    std::int32_t selectedValue() const;
    // The entry the settings file would write is a placeholder, not a choice.
    bool holdsPlaceholder() const;

    std::span<const EnumOption> options() const { return options_; }
    std::int32_t optionCount() const { return static_cast<std::int32_t>(options_.size()); }
    std::int32_t selected() const { return selected_; }
    bool customSelected() const { return customSelected_; }
    bool allowCustom() const { return allowCustom_; }
    const char* customText() const { return customText_; }
    const char* notDetectedText() const { return notDetectedText_; }
    std::int32_t defaultValue() const { return default_; }
    std::int32_t enteredValue() const { return entered_; }

private:
    std::span<const EnumOption> options_;
    std::int32_t floatScale_;
    std::int32_t selected_ = 0;
    std::int32_t default_;
    std::int32_t stored_;
    std::int32_t entered_;
    char customText_[kCustomTextLength + 1] = {};
    char notDetectedText_[kCustomTextLength + 1] = {};
    bool customSelected_ = false;
    bool allowCustom_;
};
