/*
 * Writes one settings-page widget as a script element. The parameter's type code selects a record
 * in the kind table, whose member pointer names the `WidgetCall` writer to run. The writer leaves
 * its script expression in `text` and may change the box's style and alignment, so it has to run
 * before the box call is written, although the box comes first in the output. Label texts are cut
 * to length, then escaped, and only then handed to the writer.
 */
#include "web/widget_emitter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "params/param.h"
#include "params/param_enum.h"
#include "params/param_slider.h"
#include "params/param_values.h"
#include "web/param_kinds.h"
#include "web/text_append.h"

namespace web {

namespace {

// The labels come from column 2, which no browser session owns.
constexpr int kLabelColumn = 2;
// Both label limits count characters before escaping, so the escaped text can be longer.
constexpr std::size_t kNameLength = 31;
constexpr std::size_t kValueTextLength = 32;
constexpr std::size_t kEscapedLength = 8192;

struct Label {
    std::string name;
    std::string value;
};

// "name|value text": the name before the first '|', the value text after it
// without any further '|'.
Label splitLabel(const char* label) {
    // "Gain|50|%" gives the name "Gain" and the value "50%". A null label, or one without a bar,
    // is reported on stderr and leaves the value empty.
    Label parts;
    const std::string_view text = label != nullptr ? label : "";
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) {
        std::fprintf(stderr, "Missing split in entry \"%s\"\n", label != nullptr ? label : "(null)");
        parts.name = text.substr(0, kNameLength);
        return parts;
    }
    parts.name = text.substr(0, std::min(bar, kNameLength));
    for (char c : text.substr(bar + 1)) {
        if (c == '|') continue;
        if (parts.value.size() == kValueTextLength) break;
        parts.value += c;
    }
    return parts;
}

// A slider's position held to 0 to 1; one that is no number reads 0.
float sliderPosition(const ParamSlider& slider) {
    const float position = slider.position();
    // The negated test is what catches NaN: every comparison with it is false, so `position <
    // 0.0f` would let it through into the script.
    if (!(position >= 0.0f)) return 0.0f;
    return position > 1.0f ? 1.0f : position;
}

}  // namespace

// `limit` counts what this call appends, not what `out` already holds. Writing ends at the first
// piece that does not fit, even if a later, shorter one would: with a limit of 3, "ab" and a
// backslash come out as "ab", because the doubled backslash would make 4.
void appendWidgetEscaped(std::string& out, std::string_view text, std::size_t limit) {
    std::size_t written = 0;
    for (char c : text) {
        std::string_view piece = htmlReference(c);
        if (piece.empty()) {
            switch (c) {
                case '\n': piece = "\\n"; break;
                case '\r': piece = "\\r"; break;
                case '\\': piece = "\\\\"; break;
                default: piece = std::string_view(&c, 1); break;
            }
        }
        // A replacement that does not fit is left out whole: a cut one could end the string.
        if (written + piece.size() > limit) return;
        out += piece;
        written += piece.size();
    }
}

void WidgetCall::writeBool() {
    // The reference cast throws std::bad_cast if the kind table pairs this writer with a parameter
    // of another class; the other casting writers rely on the same match.
    auto& value = dynamic_cast<PBool&>(param_);
    // The style shows the state after inversion: a value that is set, with inversion on, is drawn
    // as "off", while the call below still passes 1.
    const bool on = value.value() != value.showInverted();
    const std::string switchStyle = std::string(on ? "on" : "off") + (param_.isEnabled() ? "" : "-disabled");
    // The page starts from the value itself, so a click before the first
    // update already sends the toggled value.
    put(text, "WidgetBool({}, {}, '{}', \"{}\", {})", param_.id(), value.value() ? 1 : 0, switchStyle, name_,
        value.showInverted() ? 1 : 0);
    textAlign = 2;
}

void WidgetCall::writeSlider() {
    const ParamSlider& slider = *param_.slider();
    const float steps = slider.stepCount();
    // No steps: no step size (1/0 would write "inf" into the script).
    const float stepSize = steps != 0.0f && std::isfinite(steps) ? 1.0f / steps : 0.0f;
    // Fixed notation with six decimals: four steps give a step size of 0.250000.
    put(text, "WidgetSlider({}, {:f}, {:f}, '{}', '{}', {})", param_.id(), static_cast<double>(sliderPosition(slider)),
        static_cast<double>(stepSize), valueText_, name_, param_.isEnabled() ? 1 : 0);
    textAlign = -2;
}

void WidgetCall::writeDec() {
    auto& dec = dynamic_cast<PDec&>(param_);
    // The value is passed as a quoted string, so the script does not round a number beyond 2^53
    // when it reads the literal.
    put(text, "WidgetDec({}, '{}', {})", param_.id(), static_cast<long long>(dec.value()), dec.digits());
    textAlign = -1;
}

void WidgetCall::writeEnum() {
    auto& list = dynamic_cast<PEnum&>(param_);
    put(text, "WidgetEnum({}, '", param_.id());
    const std::int32_t count = list.optionCount();
    // A custom selection adds one entry behind the real options: with three options it is index 3,
    // and it takes its value and label from outside the option list.
    const std::int32_t entries = count + (list.customSelected() ? 1 : 0);
    // An empty list has to skip the clamp, whose upper bound of -1 would lie below the lower one,
    // which is undefined.
    const std::int32_t selected = entries == 0 ? 0 : std::clamp(list.selected(), 0, entries - 1);
    for (std::int32_t i = 0; i < entries; ++i) {
        const bool custom = i >= count;
        const EnumOption* option = custom ? nullptr : &list.options()[static_cast<std::size_t>(i)];
        put(text, "<option value=\"{}\"{}>", custom ? PEnum::kNoSelection : option->value,
            i == selected ? " selected" : "");
        // The label sits inside the single-quoted string opened above, so it must be escaped; the
        // limit applies to each label separately.
        appendWidgetEscaped(text, custom ? list.notDetectedText() : option->label, kEscapedLength);
        text += "</option>";
    }
    text += "')";
    textAlign = -1;
}

void WidgetCall::writeString() {
    auto& field = dynamic_cast<PString&>(param_);
    std::string escaped;
    const bool withheld = field.withholdsValue(mayReadSecrets_);
    appendWidgetEscaped(escaped, field.text() != nullptr && !withheld ? field.text() : "", kEscapedLength);
    // Tested first, so a write-only field never puts its text into the page, whether or not the
    // value is withheld.
    if (field.isWriteOnly()) {
        // A passphrase field: hidden typing, and whether one waits (2) or not (1).
        put(text, "WidgetString({}, '', {})", param_.id(), field.text() != nullptr && *field.text() != '\0' ? 2 : 1);
    } else if (!field.isSaved()) {
        // A text of the decoder's own (a status read-out): shown whole, on as many lines as it needs.
        put(text, "WidgetText({}, '{}')", param_.id(), escaped);
    } else {
        put(text, "WidgetString({}, '{}')", param_.id(), escaped);
    }
    textAlign = -1;
}

void WidgetCall::writeDisplay() { put(text, "Html5({})", param_.id()); }

void WidgetCall::writeButton() {
    put(text, "WidgetClickableButton({})", param_.id());
    textAlign = 3;
}

void WidgetCall::writeHeading() {
    put(text, "WidgetOpenButton({}, 0)", param_.id());
    style = "closed";
}

void WidgetCall::writeUnknown() {
    // A quoted string instead of a call, which still joins with the box calls by "+".
    put(text, "'{} Unknown type {}'", valueText_, param_.typeCode());
    style = "empty";
}

void emitWidget(std::string& out, Param& param, const Param& node, bool mayReadSecrets) {
    const std::int32_t id = param.id();
    const WebParamKind& kind = webParamKind(param.typeCode());
    const Label label =
        kind.labelledWidget ? splitLabel(param.labelTextFor(kLabelColumn, 0, mayReadSecrets)) : Label{" ", " "};
    std::string name;
    appendWidgetEscaped(name, label.name);
    std::string valueText;
    appendWidgetEscaped(valueText, label.value);

    // The call keeps views of `name` and `valueText`, so both strings must outlive it and stay
    // unchanged until the writer has run.
    WidgetCall call(param, name, valueText, mayReadSecrets);
    (call.*kind.widget)();
    const std::string& widget = call.text;
    const char* style = call.style;
    const int textAlign = call.textAlign;

    // Width and height are chosen separately, and 0 counts as set: a node with width 50 and height
    // -1 gets 50 and the parameter's own height.
    const std::int32_t width = node.widgetWidth() >= 0 ? node.widgetWidth() : param.widgetWidth();
    const std::int32_t height = node.widgetHeight() >= 0 ? node.widgetHeight() : param.widgetHeight();
    out += "<script type=\"text/javascript\">document.write(";
    put(out, "BoxIn({}, '{}', \"{}\", {}, '{}', false, {}, {})", id, style, name, textAlign,
        param.isEnabled() ? "enabled" : "disabled", width, height);
    out += " + ";
    out += widget;
    out += " + ";
    out += "BoxOut()";
    out += ");</script>";
}

}  // namespace web
