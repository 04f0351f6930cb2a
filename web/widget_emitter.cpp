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
#include "web/text_append.h"

namespace Web {

namespace {

// The labels come from column 2, which no browser session owns.
constexpr int kLabelColumn = 2;
constexpr std::size_t kNameLength = 31;
constexpr std::size_t kValueTextLength = 32;
constexpr std::size_t kEscapedLength = 8192;

bool labelled(std::int32_t type) {
    switch (type) {
        case kTypeBool:
        case kTypeFloat:
        case kTypeFloatDb:
        case kTypeTilt:
        case kTypeInt:
        case kTypeDec:
        case kTypeEnum:
        case kTypeString:
        case kTypeButton:
        case kTypeHeading:
            return true;
        default:
            return false;
    }
}

struct Label {
    std::string name;
    std::string value;
};

// "name|value text": the name before the first '|', the value text after it
// without any further '|'.
Label splitLabel(const char* label) {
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
    if (!(position >= 0.0f)) return 0.0f;
    return position > 1.0f ? 1.0f : position;
}

}  // namespace

void appendWidgetEscaped(std::string& out, std::string_view text, std::size_t limit) {
    std::size_t written = 0;
    for (char c : text) {
        std::string_view piece(&c, 1);
        switch (c) {
            case '"': piece = "&#34;"; break;
            case '\'': piece = "&#39;"; break;
            case '&': piece = "&amp;"; break;
            case '<': piece = "&lt;"; break;
            case '>': piece = "&gt;"; break;
            case '\n': piece = "\\n"; break;
            case '\r': piece = "\\r"; break;
            case '\\': piece = "\\\\"; break;
            default: break;
        }
        // A replacement that does not fit is left out whole: a cut one could end the string.
        if (written + piece.size() > limit) return;
        out += piece;
        written += piece.size();
    }
}

void emitWidget(std::string& out, Param& param, const Param& node, bool mayReadSecrets) {
    const std::int32_t id = param.id();
    const std::int32_t type = param.typeCode();
    const Label label =
        labelled(type) ? splitLabel(param.labelTextFor(kLabelColumn, 0, mayReadSecrets)) : Label{" ", " "};
    std::string name;
    appendWidgetEscaped(name, label.name);
    std::string valueText;
    appendWidgetEscaped(valueText, label.value);

    std::string widget;
    const char* style = "panel2";
    int textAlign = 0;
    switch (type) {
        case kTypeBool: {
            auto& value = dynamic_cast<PBool&>(param);
            const bool on = value.value() != value.showInverted();
            const std::string switchStyle = std::string(on ? "on" : "off") + (param.isEnabled() ? "" : "-disabled");
            // The page starts from the value itself, so a click before the first
            // update already sends the toggled value.
            put(widget, "WidgetBool({}, {}, '{}', \"{}\", {})", id, value.value() ? 1 : 0, switchStyle, name,
                value.showInverted() ? 1 : 0);
            textAlign = 2;
            break;
        }
        case kTypeFloat:
        case kTypeFloatDb:
        case kTypeTilt:
        case kTypeInt: {
            const ParamSlider& slider = *param.slider();
            const float steps = slider.stepCount();
            // No steps: no step size (1/0 would write "inf" into the script).
            const float stepSize = steps != 0.0f && std::isfinite(steps) ? 1.0f / steps : 0.0f;
            put(widget, "WidgetSlider({}, {:f}, {:f}, '{}', '{}', {})", id, static_cast<double>(sliderPosition(slider)),
                static_cast<double>(stepSize), valueText, name, param.isEnabled() ? 1 : 0);
            textAlign = -2;
            break;
        }
        case kTypeDec: {
            auto& dec = dynamic_cast<PDec&>(param);
            put(widget, "WidgetDec({}, '{}', {})", id, static_cast<long long>(dec.value()), dec.digits());
            textAlign = -1;
            break;
        }
        case kTypeEnum: {
            auto& list = dynamic_cast<PEnum&>(param);
            put(widget, "WidgetEnum({}, '", id);
            const std::int32_t count = list.optionCount();
            const std::int32_t entries = count + (list.customSelected() ? 1 : 0);
            const std::int32_t selected = entries == 0 ? 0 : std::clamp(list.selected(), 0, entries - 1);
            for (std::int32_t i = 0; i < entries; ++i) {
                const bool custom = i >= count;
                const EnumOption* option = custom ? nullptr : &list.options()[static_cast<std::size_t>(i)];
                put(widget, "<option value=\"{}\"{}>", custom ? PEnum::kNoSelection : option->value,
                    i == selected ? " selected" : "");
                appendWidgetEscaped(widget, custom ? list.notDetectedText() : option->label, kEscapedLength);
                widget += "</option>";
            }
            widget += "')";
            textAlign = -1;
            break;
        }
        case kTypeString: {
            auto& text = dynamic_cast<PString&>(param);
            std::string escaped;
            const bool withheld = text.holdsSecret() && !mayReadSecrets;
            appendWidgetEscaped(escaped, text.text() != nullptr && !withheld ? text.text() : "", kEscapedLength);
            put(widget, "WidgetString({}, '{}')", id, escaped);
            textAlign = -1;
            break;
        }
        case kTypeWave:
        case kTypeMpx:
        case kTypeReceiver:
            put(widget, "Html5({})", id);
            break;
        case kTypeButton:
            put(widget, "WidgetClickableButton({})", id);
            textAlign = 3;
            break;
        case kTypeHeading:
            put(widget, "WidgetOpenButton({}, 0)", id);
            style = "closed";
            break;
        default:
            put(widget, "'{} Unknown type {}'", valueText, type);
            style = "empty";
            break;
    }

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

}  // namespace Web
