/*
 * Keeps numbers between a minimum and a maximum and converts them between the stored unit, slider
 * positions and the texts a user reads or types. Slider and typed input is checked for NaN,
 * converted to the stored unit and handed to setValue, which clamps, reports and stores it through
 * replace, where a change is marked. PFloatDb stores a linear level, with 0 as silence, but shows
 * decibels on a logarithmic slider; PTilt puts a signed time on a steep two-sided curve. PFloatDb
 * supplies its own limit, typedRange and printLabel, which the shared methods of PFloat then work
 * with.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstring>

#include "params/number_text.h"
#include "params/param_text.h"
#include "params/param_values.h"

using param_text::FormatArg;

namespace {

constexpr std::size_t kLabelSize = ClientTextBuffers::kMaxTextLength + 1;

// A double narrowed to float, saturating to the infinities instead of leaving
// the float range (which the range rule then clamps).
float narrow(double value) {
    // The range tests come before the cast because converting a double outside the float range is
    // undefined behaviour. NaN fails both tests and stays NaN.
    if (value > FLT_MAX) return INFINITY;
    if (value < -FLT_MAX) return -INFINITY;
    return static_cast<float>(value);
}

// Beyond a curve of 5 the low end of the range is spread further over the
// slider: each stage maps [0, t) onto itself by p * p / t.
constexpr float kShapeStages[] = {0.75f, 0.5f, 0.25f, 0.125f};

// With a curve of 10, stages 0 and 2 (0.75 and 0.25) act; with 20 all four do; with 5 or less none
// does.
bool stageApplies(float curve, std::size_t stage) {
    // The second and fourth stages only act beyond a curve of 15.
    return curve > 5.0f && (stage % 2 == 0 || curve > 15.0f);
}

// The stages run from the largest threshold down, each on the result of the one before. With a
// curve of 10, p = 0.3 becomes 0.3 * 0.3 / 0.75 = 0.12 and then 0.12 * 0.12 / 0.25 = 0.0576.
float shapePosition(float p, float curve) {
    for (std::size_t s = 0; s < 4; ++s) {
        if (stageApplies(curve, s) && p < kShapeStages[s]) p = p * p / kShapeStages[s];
    }
    return p;
}

// Undoes shapePosition by taking the stages in reverse: 0.0576 gives sqrt(0.0576 * 0.25) = 0.12,
// then sqrt(0.12 * 0.75) = 0.3. The same test p < t fits both directions because a stage keeps [0,
// t) within itself.
float unshapePosition(float p, float curve) {
    // The index is unsigned, so it is compared before it is decremented; a condition of s >= 0
    // would hold forever.
    for (std::size_t s = 4; s-- > 0;) {
        if (stageApplies(curve, s) && p < kShapeStages[s]) p = std::sqrt(p * kShapeStages[s]);
    }
    return p;
}

float clampUnit(float p) { return p < 0.0f ? 0.0f : (p > 1.0f ? 1.0f : p); }

}  // namespace

// ---------------------------------------------------------------- PFloat

PFloat::PFloat(const ParamHeader& header, const FloatSpec& shape)
    : Param(header, kTypeFloat),
      minimum_(shape.minimum),
      maximum_(shape.maximum),
      value_(shape.value),
      default_(shape.value),
      stored_(shape.value),
      entered_(shape.value),
      floatScale_(shape.floatScale),
      curve_(std::fabs(shape.curve)),
      curveNegative_(shape.curve < 0.0f),
      displayScale_(shape.displayScale),
      decimals_(shape.decimals < 0 ? 0 : (shape.decimals > 9 ? 9 : shape.decimals)),
      decimalFactor_(std::pow(10.0f, static_cast<float>(decimals_))) {
    setPersistent(true);
    // A flat or undefined curve would send every position to one end.
    if (!(curve_ > 0.0f) || std::isinf(curve_)) curve_ = 1.0f;
    // Has to follow the set-up of the limits; it replaces the raw value that the initialiser list
    // put into the four value fields.
    initialValue(shape.value);
}

// Writes the fields directly rather than through replace, so setting up a parameter marks no
// change.
void PFloat::initialValue(float value) {
    if (std::isnan(value)) {
        reportSetting("the initial value is not a number, using {}", minimum_);
        value = minimum_;
    }
    const float limited = limitReported(value);
    value_ = default_ = stored_ = entered_ = limited;
}

float PFloat::limitReported(float value) {
    const float limited = limit(value);
    if (limited != value) reportSetting("{} is outside {} to {}, using {}", value, minimum_, maximum_, limited);
    return limited;
}

// The one place where a field change is marked, and an equal value marks nothing. NaN equals
// nothing, not even itself, and would count as a change on each call, so the setters drop it
// beforehand.
bool PFloat::replace(float& field, float value) {
    if (value == field) return false;
    field = value;
    markChanged();
    return true;
}

// Shared by the three setFromPosition methods. An empty result means the value must stay as it is;
// a position such as 1.2 is reported and used as 1.
std::optional<float> PFloat::checkedPosition(float position) {
    if (std::isnan(position)) {
        reportSetting("ignored a slider position that is not a number");
        return std::nullopt;
    }
    if (position < 0.0f || position > 1.0f) {
        reportSetting("slider position {} is outside 0 to 1, using {}", position, clampUnit(position));
        return clampUnit(position);
    }
    return position;
}

// An empty refusal means the text was accepted. The range comes from typedRange, so the same check
// serves plain units and the decibels of PFloatDb.
std::optional<double> PFloat::typedNumber(const char* text, std::string& refusal) {
    const std::string_view typed = text != nullptr ? text : "";
    refusal = number_text::refusal(typed, typedRange());
    if (!refusal.empty()) {
        reportSetting("'{}' refused: {}", typed, refusal);
        return std::nullopt;
    }
    return number_text::wholeNumber(typed);
}

number_text::NumberRange PFloat::typedRange() const {
    const double scale = static_cast<double>(displayScale_) * static_cast<double>(displayScale2_);
    double low = static_cast<double>(minimum_) * scale;
    double high = static_cast<double>(maximum_) * scale;
    // A negative display scale turns the limits round: 0 to 10 with a scale of -1 is shown as 0 to
    // -10, so the lower end is put first again.
    if (low > high) std::swap(low, high);
    return {low, high, decimals_, std::string(param_text::unitPart(name(0))), false};
}

number_text::NumberRange PFloat::valueRange() const {
    return {static_cast<double>(minimum_), static_cast<double>(maximum_), 9, {}, false};
}

// NaN fails both comparisons and would come back unchanged, so callers have to filter it out
// first.
float PFloat::limit(float value) const {
    if (value < minimum_) return minimum_;
    if (value > maximum_) return maximum_;
    return value;
}

bool PFloat::storeValue(float value) { return replace(value_, value); }

bool PFloat::setValue(float value) {
    if (std::isnan(value)) {
        reportSetting("ignored a value that is not a number");
        return false;
    }
    const float limited = limitReported(value);
    // Called just for a value taken as it is; a clamped one was already reported by limitReported.
    if (limited == value) acceptedInput();
    return storeValue(limited);
}

// The quiet counterpart of setValue: NaN is dropped and a value out of range is clamped, both
// without a report.
bool PFloat::setMeasuredValue(float value) {
    if (std::isnan(value)) return false;
    return storeValue(limit(value));
}

bool PFloat::setEnteredFromValue() { return replace(entered_, value_); }

void PFloat::setDisplayScale2(float scale) {
    if (std::isnan(scale)) {
        reportSetting("ignored a display scale that is not a number");
        return;
    }
    replace(displayScale2_, scale);
}

void PFloat::setLowText(float threshold, const char* text) {
    lowThreshold_ = threshold;
    lowText_ = text != nullptr ? text : "";
}

void PFloat::setHighText(float threshold, const char* text) {
    highThreshold_ = threshold;
    highText_ = text != nullptr ? text : "";
}

bool PFloat::setMaximum(float maximum) {
    if (std::isnan(maximum)) {
        reportSetting("ignored a maximum that is not a number");
        return false;
    }
    if (!replace(maximum_, maximum)) return false;
    // A lowered maximum may leave the value above it. Going through setValue clamps it, reports
    // that and marks the change.
    if (limit(value_) != value_) setValue(value_);
    return true;
}

// The chosen value goes through setValue, so it is limited and marked like any other input.
void PFloat::applyMode(std::int32_t mode) {
    applyValueMode(mode, entered_, default_, stored_, [this](float v) { setValue(v); });
}

// Prints nine decimals and strips what carries nothing: 0.25 goes from "0.250000000" to "0.25",
// and 3 from "3.000000000" to "3." and then "3". The decimal point stops the zero loop, so 100
// keeps its zeros.
const char* PFloat::valueText(int) {
    char* out = threadValueTextArea();
    int length = std::snprintf(out, ClientTextBuffers::kAreaBytes, "%.09f", static_cast<double>(value_));
    if (length < 0) length = 0;
    while (length > 0 && out[length - 1] == '0') out[--length] = '\0';
    if (length > 0 && out[length - 1] == '.') out[--length] = '\0';
    if (length == 0) std::strcpy(out, "0");
    return out;
}

void PFloat::setValueText(int index, const char* text) {
    if (text == nullptr || *text == '\0') return;
    // Only a number in the range is taken; anything else keeps the value.
    const std::optional<double> number = number_text::wholeNumber(text);
    if (!number) {
        reportSetting("'{}' is not a number, keeping {}", text, valueText(index));
        return;
    }
    const float value = narrow(*number);
    // Unlike setValue, this refuses a number out of range instead of clamping it. A huge number
    // such as 1e300 was narrowed to infinity and is refused here too when the limits are finite.
    if (limit(value) != value) {
        reportSetting("{} is outside {} to {}, keeping {}", text, minimum_, maximum_, valueText(index));
        return;
    }
    setValue(value);
    // Must follow setValue, since it copies the value just stored.
    setEnteredFromValue();
    noteValueFromText();
}

// A range that reaches below zero is centred on 0.5: with a scale of 50, -5 gives 0.4 and 5 gives
// 0.6. setValueFromFloat takes the same offset off before it multiplies.
float PFloat::valueAsFloat(int) const {
    const float offset = minimum_ < 0.0f ? 0.5f : 0.0f;
    if (floatScale_ == 0.0f) return value_ + offset;
    return value_ / floatScale_ + offset;
}

bool PFloat::setValueFromFloat(int, float value) {
    const float offset = minimum_ < 0.0f ? 0.5f : 0.0f;
    return setValue((value - offset) * floatScale_);
}

const char* PFloat::displayText() {
    std::snprintf(displayBuffer_, sizeof displayBuffer_, "%.*f", static_cast<int>(decimals_),
                  static_cast<double>(displayValue()));
    return displayBuffer_;
}

void PFloat::printLabel(char* out, const char* name) {
    param_text::formatDisplay(out, kLabelSize, name, {FormatArg::floating(displayValue())});
}

// Prints the whole name, label and number, and then swaps the part after '|' for the low or high
// text when the value lies beyond that threshold. The low text wins if both apply, and an empty
// text turns its threshold off.
const char* PFloat::labelText(int column, int nameIndex) {
    char* out = labelTarget(column, nameIndex);
    if (out == nullptr) return nullptr;
    out[0] = '\0';
    printLabel(out, name(nameIndex));
    param_text::blankSignedZeros(out);
    const std::string* replacement = nullptr;
    if (!lowText_.empty() && value_ < lowThreshold_) {
        replacement = &lowText_;
    } else if (!highText_.empty() && value_ > highThreshold_) {
        replacement = &highText_;
    }
    if (replacement != nullptr) {
        char* bar = std::strchr(out, '|');
        char* at = bar != nullptr ? bar + 1 : out;
        // The room left shrinks by the label that stays in front, so the result still fits the
        // buffer.
        copyBounded(at, replacement->c_str(), ClientTextBuffers::kMaxTextLength - static_cast<std::size_t>(at - out));
    }
    return out;
}

// With a range of 0 to 1 and a curve of 2, the value 0.25 sits at 0.25 ^ (1 / 2) = 0.5, and
// setFromPosition(0.5) leads back to 0.5 ^ 2 = 0.25.
float PFloat::toPosition(float value) const {
    const float span = maximum_ - minimum_;
    // Written as a negation so that a NaN span ends here as well as an empty or reversed range.
    if (!(span > 0.0f)) return 0.0f;
    float t = (value - minimum_) / span;
    // A negative base with a fractional exponent would make pow return NaN.
    if (t < 0.0f) t = 0.0f;
    float p = std::pow(t, 1.0f / curve_);
    p = shapePosition(p, curve_);
    return clampUnit(p);
}

float PFloat::stepCount() const {
    const float steps = (maximum_ - minimum_) * decimalFactor_ * displayScale_;
    // Keeps lround, and the conversions to integer in keySteps, away from numbers they cannot
    // represent.
    if (!std::isfinite(steps) || std::fabs(steps) > 1e15f) return 0.0f;
    return static_cast<float>(std::lround(steps));
}

void PFloat::setFromPosition(float position) {
    const std::optional<float> checked = checkedPosition(position);
    if (!checked) return;
    position = *checked;
    const float p = unshapePosition(position, curve_);
    float value = minimum_ + std::pow(p, curve_) * (maximum_ - minimum_);
    if (curve_ == 1.0f) {
        // A linear slider lands on the values the display can show.
        const float resolution = decimalFactor_ * displayScale_ * displayScale2_;
        // With one decimal and a display scale of 100 the resolution is 1000, so 0.12345 becomes
        // 0.123, shown as 12.3. A resolution of 0 or infinity would spoil the division and is
        // skipped.
        if (resolution > 0.0f && std::isfinite(resolution)) value = std::round(value * resolution) / resolution;
    }
    setValue(value);
}

void PFloat::keySteps(int& small, int& medium, int& large) const {
    const long long n = static_cast<long long>(stepCount());
    struct Band {
        long long below;
        int small, medium, large;
    };
    static constexpr Band kBands[] = {
        {64, 1, 1, 1},       {100, 2, 1, 5},       {500, 5, 1, 10},       {1000, 5, 5, 10},
        {5000, 10, 10, 100}, {15000, 10, 50, 100}, {50001, 50, 100, 500},
    };
    // The first band whose bound lies above the step count wins, so the table must stay in
    // ascending order: 750 steps fall under 1000 and give 5, 5 and 10.
    for (const Band& band : kBands) {
        if (n < band.below) {
            small = band.small;
            medium = band.medium;
            large = band.large;
            return;
        }
    }
    small = 50;
    medium = 500;
    large = 500;
}

// Takes the bare conversion out of the name, so "Delay|%.3f sec" with 1.5 yields "1.500" without
// label or unit.
const char* PFloat::clientValueText(int column, int nameIndex) {
    if (name(nameIndex) == nullptr) return nullptr;
    char* out = numberArea(column);
    if (out == nullptr) return nullptr;
    char conversion[32];
    param_text::firstConversion(conversion, name(nameIndex), 'f');
    param_text::formatDisplay(out, kLabelSize, conversion, {FormatArg::floating(displayValue())});
    return out;
}

std::string PFloat::setFromText(const char* text) {
    std::string refusal;
    const std::optional<double> number = typedNumber(text, refusal);
    if (!number) return refusal;
    // Within the range as shown: a limit the display rounds is the limit itself.
    setValue(limit(narrow(*number / displayScale_ / displayScale2_)));
    return {};
}

// ---------------------------------------------------------------- PFloatDb

namespace {

constexpr FloatSpec decibelSpec(float value, std::int32_t decimals) {
    FloatSpec shape;
    shape.minimum = 1e-5f;
    shape.maximum = 1.0f;
    shape.floatScale = 10.0f;
    shape.value = value;
    shape.decimals = decimals;
    shape.curve = 1.0f;
    shape.displayScale = 100.0f;
    return shape;
}

float log2Single(float value) { return std::log(value) / std::log(2.0f); }

}  // namespace

// While the base constructor runs, virtual calls still reach the versions of PFloat, whose limit
// would raise 0 to the minimum. A value of 0 or less therefore goes in as 1, and the real one is
// set at the end of the body.
PFloatDb::PFloatDb(const ParamHeader& header, float value, std::int32_t decimals)
    : PFloat(header, decibelSpec(value > 0.0f ? value : 1.0f, decimals)) {
    setTypeCode(kTypeFloatDb);
    zeroAtBottom_ = true;
    updateLogBounds();
    // The base could not know that 0 (silence) is a value of its own here.
    initialValue(value);
}

// Must run again whenever a limit changes, because both slider directions work from these cached
// logarithms. Outside the bounds tested here they fall back to the mapping of PFloat.
void PFloatDb::updateLogBounds() {
    log2Minimum_ = log2Single(minimum_);
    log2Maximum_ = log2Single(maximum_);
    logMapped_ = minimum_ >= 9.6186677e-6f && maximum_ <= 128.128f;
}

// Leaves a gap below the minimum: 0 and less become 0, while 0.000003 is raised to 0.00001.
float PFloatDb::limit(float value) const {
    if (value <= 0.0f) return 0.0f;
    return PFloat::limit(value);
}

bool PFloatDb::setMaximum(float maximum) {
    const bool changed = PFloat::setMaximum(maximum);
    if (changed) updateLogBounds();
    return changed;
}

float PFloatDb::toPosition(float value) const {
    if (!logMapped_) return PFloat::toPosition(value);
    if (value <= 0.0f) return 0.0f;
    const float span = log2Maximum_ - log2Minimum_;
    if (!(span != 0.0f)) return 0.0f;
    return clampUnit((log2Single(value) - log2Minimum_) / span);
}

// Counts the displayed decibel steps between the limits: 0.00001 to 1 spans 100 dB, which makes
// 1000 steps with one decimal.
float PFloatDb::stepCount() const {
    const double bottom = std::max(static_cast<double>(minimum_), 0.000001);
    const double steps =
        std::trunc(std::pow(10.0, decimals_) * 20.0 * std::log10(static_cast<double>(maximum_) / bottom) + 0.5);
    return static_cast<float>(steps);
}

void PFloatDb::setFromPosition(float position) {
    if (!logMapped_) {
        PFloat::setFromPosition(position);
        return;
    }
    const std::optional<float> checked = checkedPosition(position);
    if (!checked) return;
    position = *checked;
    const float steps = stepCount();
    // The lowest half step means silence, which the logarithmic curve cannot reach. With 1000
    // steps, positions below 0.0005 store 0.
    if (steps > 0.0f && position < 0.5f / steps) {
        acceptedInput();
        storeValue(0.0f);
        return;
    }
    setValue(std::exp2(log2Minimum_ + position * (log2Maximum_ - log2Minimum_)));
}

void PFloatDb::keySteps(int& small, int& medium, int& large) const {
    const long long n = static_cast<long long>(stepCount());
    if (decimals_ >= 2) {
        small = 10;
        medium = n > 5000 ? 50 : 10;
        large = 100;
    } else if (decimals_ == 1) {
        small = 5;
        medium = n > 500 ? 5 : 1;
        large = 10;
    } else {
        small = 1;
        medium = 1;
        large = 5;
    }
}

const char* PFloatDb::clientValueText(int column, int nameIndex) {
    if (name(nameIndex) == nullptr) return nullptr;
    char* out = numberArea(column);
    if (out == nullptr) return nullptr;
    float decibels = -99.0f;
    // The logarithm of 0 is minus infinity, so silence keeps the floor of -99 set above.
    if (value_ > 0.0f) decibels = std::max(-99.0f, 20.0f * std::log10(value_ / referenceLevel_));
    char conversion[32];
    param_text::firstConversion(conversion, name(nameIndex), 'f');
    param_text::formatDisplay(out, kLabelSize, conversion, {FormatArg::floating(decibels)});
    return out;
}

// With a reference level of 1, a typed -20 gives 10 ^ (-20 / 20) = 0.1. The limit is applied first
// so that rounding at the ends of the range is not reported as a clamp.
std::string PFloatDb::setFromText(const char* text) {
    std::string refusal;
    const std::optional<double> decibels = typedNumber(text, refusal);
    if (!decibels) return refusal;
    setValue(limit(referenceLevel_ * std::pow(10.0f, narrow(*decibels / 20.0))));
    return {};
}

number_text::NumberRange PFloatDb::typedRange() const {
    const auto decibels = [this](float value) {
        return 20.0 * std::log10(static_cast<double>(value) / static_cast<double>(referenceLevel_));
    };
    return {decibels(minimum_), decibels(maximum_), decimals_, "dB", false};
}

// Offers two numbers, decibels first and the scaled level second. A name with one conversion shows
// just the decibels; 0.5 at a reference of 1 gives about -6.02 and 50.
void PFloatDb::printLabel(char* out, const char* name) {
    double decibels = -100.0;
    if (value_ > 0.0f) {
        decibels = std::max(-100.0, 20.0 * std::log10(static_cast<double>(value_) / referenceLevel_));
    }
    param_text::formatDisplay(out, kLabelSize, name,
                          {FormatArg::floating(decibels), FormatArg::floating(displayValue())});
}

// ---------------------------------------------------------------- PTilt

namespace {

constexpr FloatSpec tiltSpec(float value) {
    FloatSpec shape;
    shape.minimum = -5.0f;
    shape.maximum = 5.0f;
    shape.floatScale = 50.0f;
    shape.value = value;
    shape.decimals = 6;
    shape.curve = 1.0f;
    shape.displayScale = 1.0f;
    return shape;
}

}  // namespace

PTilt::PTilt(const ParamHeader& header, float value) : PFloat(header, tiltSpec(value)) { setTypeCode(kTypeTilt); }

float PTilt::toPosition(float value) const {
    const double root = std::pow(std::fabs(static_cast<double>(value)) / 5.0, 1.0 / 13.0);
    const float b = static_cast<float>(2.425 * (1.0 - root));
    return value < 0.0f ? (1.0f - b) / 2.0f : (1.0f + b) / 2.0f;
}

// The middle of the slider is the largest magnitude and the two ends the smallest, with negative
// values on the left. Position 0.75 gives t = 0.5, a = 0.794 and about +0.248; position 0.5 gives
// +5.
void PTilt::setFromPosition(float position) {
    const std::optional<float> checked = checkedPosition(position);
    if (!checked) return;
    position = *checked;
    const double t = std::fabs(2.0 * position - 1.0);
    const double a = 1.0 - t / 2.425;
    double magnitude = 5.0 * std::pow(a, 13.0);
    // At either end the formula yields slightly less than 0.005, so the magnitude is raised to
    // that floor.
    if (magnitude < 0.005) magnitude = 0.005;
    setValue(static_cast<float>(2.0f * position < 1.0f ? -magnitude : magnitude));
}

const char* PTilt::clientValueText(int, int nameIndex) {
    if (name(nameIndex) == nullptr) return nullptr;
    return "";
}

void PTilt::rcText(char (&out)[16]) const {
    if (std::fabs(value_) > 4.5f) {
        std::strcpy(out, "DISABLED");
        return;
    }
    const float microseconds = value_ * 1000000.0f;
    // "%+.0f" of at most 4,500,000 needs 8 characters; two commas, a blank, the
    // micro sign's two bytes and 's' make 14.
    char text[32];
    int length = std::snprintf(text, 16, "%+.0f", static_cast<double>(microseconds));
    if (length < 0) length = 0;
    // Counts from the end of the text and moves the terminator along with the tail.
    auto insertComma = [&text, &length](int fromEnd) {
        const int at = length - fromEnd;
        std::memmove(text + at + 1, text + at, static_cast<std::size_t>(fromEnd) + 1);
        text[at] = ',';
        ++length;
    };
    // The length includes the sign, so 5 means four digits: "+1234567" becomes "+1234,567". That
    // comma brings the length to 9, which is why the next test uses 9 for seven digits and yields
    // "+1,234,567".
    if (length >= 5) insertComma(3);
    if (length >= 9) insertComma(7);
    text[length++] = ' ';
    for (const char* micro = kMicroSign; *micro != '\0'; ++micro) text[length++] = *micro;
    text[length++] = 's';
    text[length] = '\0';
    copyBounded(out, text, sizeof out - 1);
}

// The time is passed as text, so the name needs a %s conversion; with a numeric one formatDisplay
// would print the directive itself.
const char* PTilt::labelText(int column, int nameIndex) {
    char* out = labelTarget(column, nameIndex);
    if (out == nullptr) return nullptr;
    char rc[16];
    rcText(rc);
    param_text::formatDisplay(out, kLabelSize, name(nameIndex), {FormatArg::text(rc)});
    return out;
}
