#pragma once
// The value parameters: on/off, 64-bit integer, five-digit decimal, number with
// range and slider law (plain, decibel and tilt), text, and the push button.
//
// Every value class keeps four copies of its value: the current value, the
// default (the constructor's value), the stored value and the entered value
// (the value last read from text, which the settings file sets and the web
// interface marks on the slider).
//
// NaN and values outside a parameter's range never enter it: a setter clamps
// them to the range, or refuses them where a typed number outside the range is
// to be ignored, and reports the input with one log line. The value text (the
// settings file's form) is taken only when it is wholly a value in the range:
// anything else keeps the value, and the log line says which value it keeps.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "params/param.h"
#include "params/param_slider.h"
#include "params/text_pattern.h"

// The micro sign in UTF-8, as labels and option tables hold it.
inline constexpr const char* kMicroSign = "\xC2\xB5";

class PBool : public Param {
public:
    // Switch types for the web widget.
    static constexpr std::int32_t kCheckBox = 0;
    static constexpr std::int32_t kSwitch = 1;

    PBool(const ParamHeader& header, bool value, std::int32_t switchType);

    void applyMode(std::int32_t mode) override;
    const char* valueText(int index) override;
    void setValueText(int index, const char* text) override;
    float valueAsFloat(int index) const override;
    bool setValueFromFloat(int index, float value) override;
    const char* displayText() override;
    const char* labelText(int column, int nameIndex) override;
    bool equalsStored() const override { return value_ == stored_; }

    bool setValue(bool value);
    void setStoredValue(bool value);

    bool value() const { return value_; }
    bool defaultValue() const { return default_; }
    bool enteredValue() const { return entered_; }
    // On and enabled.
    bool isOn() const { return isEnabled() && value_; }
    std::int32_t switchType() const { return switchType_; }
    bool showInverted() const { return showInverted_; }

private:
    bool value_;
    bool default_;
    bool stored_;
    bool entered_;
    std::int32_t switchType_;
    bool showInverted_ = false;
};

class PInt : public ParamSlider, public Param {
public:
    // The minimum is always 0 and the step 1.
    PInt(const ParamHeader& header, std::int64_t maximum, std::int64_t floatScale, std::int64_t value);

    void applyMode(std::int32_t mode) override;
    const char* valueText(int index) override;
    void setValueText(int index, const char* text) override;
    float valueAsFloat(int index) const override;
    bool setValueFromFloat(int index, float value) override;
    const char* displayText() override;
    const char* labelText(int column, int nameIndex) override;
    bool equalsStored() const override { return value_ == stored_; }
    ParamSlider* slider() override { return this; }

    float position() const override { return toPosition(value_); }
    float enteredPosition() const override { return toPosition(entered_); }
    float defaultPosition() const override { return toPosition(default_); }
    float stepCount() const override;
    void setFromPosition(float position) override;
    const char* clientValueText(int column, int nameIndex) override;
    std::string setFromText(const char* text) override;
    number_text::NumberRange typedRange() const override;
    // The values a client may send as they are (the JSON protocol).
    number_text::NumberRange valueRange() const;

    // Values outside the range are clamped to it.
    bool setValue(std::int64_t value);
    void setStoredValue(std::int32_t value);

    std::int64_t value() const { return value_; }
    std::int64_t minimum() const { return minimum_; }
    std::int64_t maximum() const { return maximum_; }
    std::int64_t defaultValue() const { return default_; }
    std::int64_t enteredValue() const { return entered_; }
    std::int32_t step() const { return step_; }

protected:
    float toPosition(std::int64_t value) const;
    // Clamps to the range, reporting what did not fit.
    std::int64_t limit(std::int64_t value);

    std::int64_t minimum_ = 0;
    std::int64_t maximum_;
    std::int64_t floatScale_;
    std::int64_t value_;
    std::int64_t default_;
    std::int64_t stored_;
    std::int64_t entered_;
    std::int64_t displayOffset_ = 0;
    std::int32_t step_ = 1;
};

// A port entry field: 0 to 65,535, five digits.
class PDec : public PInt {
public:
    static constexpr std::int64_t kMaximum = 65535;
    // The divisor of the float form the web clients exchange.
    static constexpr std::int64_t kFloatScale = 99999;

    PDec(const ParamHeader& header, std::int32_t value);

    const char* clientValueText(int column, int nameIndex) override;

    std::int32_t digits() const { return digits_; }

private:
    std::int32_t digits_ = 5;
};

// The class-specific values of a float parameter.
struct FloatSpec {
    float minimum = 0.0f;
    float maximum = 1.0f;
    float floatScale = 1.0f;   // divisor of the float form
    float value = 0.0f;        // initial, default, stored and entered value
    std::int32_t decimals = 0; // decimals shown, 0 to 9
    float curve = 1.0f;        // exponent of the slider law; its sign is kept apart
    float displayScale = 1.0f; // the user reads value x displayScale x displayScale2
};

class PFloat : public ParamSlider, public Param {
public:
    PFloat(const ParamHeader& header, const FloatSpec& shape);

    void applyMode(std::int32_t mode) override;
    const char* valueText(int index) override;
    void setValueText(int index, const char* text) override;
    float valueAsFloat(int index) const override;
    bool setValueFromFloat(int index, float value) override;
    const char* displayText() override;
    const char* labelText(int column, int nameIndex) override;
    bool equalsStored() const override { return value_ == stored_; }
    ParamSlider* slider() override { return this; }

    float position() const override { return toPosition(value_); }
    float enteredPosition() const override { return toPosition(entered_); }
    float defaultPosition() const override { return toPosition(default_); }
    float stepCount() const override;
    void setFromPosition(float position) override;
    void keySteps(int& small, int& medium, int& large) const override;
    const char* clientValueText(int column, int nameIndex) override;
    std::string setFromText(const char* text) override;
    number_text::NumberRange typedRange() const override;
    // The values a client may send as they are (the JSON protocol).
    number_text::NumberRange valueRange() const;

    virtual bool setMaximum(float maximum);
    virtual float toPosition(float value) const;

    // Compare-and-set with change marking; NaN is refused and values outside
    // the range are clamped.
    bool setValue(float value);
    // The same for a value the program measured (a read-out): brought into
    // the range without a report, NaN ignored; no operator can correct it.
    bool setMeasuredValue(float value);
    void setDisplayScale2(float scale);
    // Texts shown instead of the value below `lowThreshold` / above `highThreshold`.
    void setLowText(float threshold, const char* text);
    void setHighText(float threshold, const char* text);

    float value() const { return value_; }
    float minimum() const { return minimum_; }
    float maximum() const { return maximum_; }
    float defaultValue() const { return default_; }
    float enteredValue() const { return entered_; }
    float floatScale() const { return floatScale_; }
    float curve() const { return curve_; }
    float displayScale() const { return displayScale_; }
    float displayScale2() const { return displayScale2_; }
    std::int32_t decimals() const { return decimals_; }
    // value x displayScale x displayScale2, formed in single precision.
    float displayValue() const { return value_ * displayScale_ * displayScale2_; }

protected:
    // The value that may enter for `value` (not NaN): the range clamp.
    virtual float limit(float value) const;
    // Prints display name `nameIndex` for the label, before the sign clean-up.
    virtual void printLabel(char* out, const char* name);
    // Sets value, default, stored and entered value at construction, under the
    // range rule of the class that calls it.
    void initialValue(float value);
    // Sets the value without the range rule (after it has been applied).
    bool storeValue(float value);
    bool setEnteredFromValue();
    // A slider position as the position setters take it: NaN is refused and
    // one outside 0 to 1 clamped, either reported; nothing when refused.
    std::optional<float> checkedPosition(float position);
    // A typed number as the text setters take it: the number, or nothing when
    // the text is not wholly a number of typedRange, with `refusal` set and
    // reported.
    std::optional<double> typedNumber(const char* text, std::string& refusal);

    float minimum_;
    float maximum_;
    float value_;
    float default_;
    float stored_;
    float entered_;
    float floatScale_;
    float curve_;
    bool curveNegative_;
    float displayScale_;
    float displayScale2_ = 1.0f;
    std::int32_t decimals_;
    float decimalFactor_;
    bool zeroAtBottom_ = false;
    float lowThreshold_ = -1e15f;
    float highThreshold_ = 1e15f;
    std::string lowText_;
    std::string highText_;

private:
    // The range rule of the class for `value` (not NaN), a clamp reported.
    float limitReported(float value);
    // Compare-and-set of one of the values with change marking.
    bool replace(float& field, float value);
};

// A linear gain shown and moved in decibels: 1e-5 (-100 dB) to 1.0 (0 dB), and
// exactly 0 at the bottom of the slider.
class PFloatDb : public PFloat {
public:
    PFloatDb(const ParamHeader& header, float value, std::int32_t decimals);

    float stepCount() const override;
    void setFromPosition(float position) override;
    void keySteps(int& small, int& medium, int& large) const override;
    const char* clientValueText(int column, int nameIndex) override;
    std::string setFromText(const char* text) override;
    number_text::NumberRange typedRange() const override;
    bool setMaximum(float maximum) override;
    float toPosition(float value) const override;

    float log2Minimum() const { return log2Minimum_; }

protected:
    float limit(float value) const override;
    void printLabel(char* out, const char* name) override;

private:
    void updateLogBounds();

    float referenceLevel_ = 1.0f;
    float log2Minimum_ = 0.0f;
    float log2Maximum_ = 0.0f;
    bool logMapped_ = true;
};

// The tilt-correction time constant, -5 to 5 s: the slider's centre is the
// largest magnitude, and magnitudes above 4.5 s read "DISABLED".
class PTilt : public PFloat {
public:
    PTilt(const ParamHeader& header, float value);

    const char* labelText(int column, int nameIndex) override;
    float stepCount() const override { return 10000.0f; }
    void setFromPosition(float position) override;
    void keySteps(int& small, int& medium, int& large) const override { ParamSlider::keySteps(small, medium, large); }
    const char* clientValueText(int column, int nameIndex) override;
    float toPosition(float value) const override;

    // "DISABLED", or the value in microseconds with a sign and thousands commas.
    void rcText(char (&out)[16]) const;
};

class PString : public Param {
public:
    // `pattern`: an ECMAScript expression the whole text must match; empty: any text.
    PString(const ParamHeader& header, std::int32_t maxLength, const char* text, const char* pattern = "");

    void applyMode(std::int32_t mode) override;
    // The current text itself, valid until the text changes.
    const char* valueText(int) override { return text_.get(); }
    void setValueText(int index, const char* text) override;
    const char* displayText() override { return text_.get(); }
    const char* labelText(int column, int nameIndex) override;
    const char* withheldLabelText(int column, int nameIndex) override;

    // The setter of the walks and the read-outs; true when the text changed.
    bool setText(const char* text);
    // The setter of texts typed by a client: one with a control character, one
    // that is no UTF-8 and one longer than the field are refused, with a report.
    bool setClientText(const char* text);
    // Why a client's text may not enter the field ("" when it may): a control
    // character, bytes that are no UTF-8, more bytes than the field holds.
    std::string refusalOf(const char* text) const;

    const char* text() const { return text_.get(); }
    const char* enteredText() const { return entered_.get(); }
    std::int32_t maxLength() const { return maxLength_; }

private:
    bool equalsText(const char* a, const char* b) const;

    bool matchesPattern(const char* text) const;
    void copyText(char* target, const char* source) const;

    std::int32_t maxLength_;
    std::unique_ptr<char[]> text_;
    std::unique_ptr<char[]> default_;
    std::unique_ptr<char[]> stored_;
    std::unique_ptr<char[]> entered_;
    TextPattern pattern_;
};

// The action part of a push button.
class ParamButton {
public:
    ParamButton(std::function<void()> action, std::string caption)
        : action_(std::move(action)), caption_(std::move(caption)) {}
    virtual ~ParamButton() = default;

    // Runs the bound action; a button without one does nothing.
    virtual void press() {
        if (action_) action_();
    }
    const std::string& caption() const { return caption_; }

private:
    std::function<void()> action_;
    std::string caption_;
};

// A push button of the web interface: no value, never saved. Its caption is the
// first display name up to its '|'.
class PButton : public Param, public ParamButton {
public:
    PButton(const ParamHeader& header, std::function<void()> action);
};
