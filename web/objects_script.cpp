#include "web/objects_script.h"

#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "params/message_list.h"
#include "params/number_text.h"
#include "params/param.h"
#include "params/param_display.h"
#include "params/param_enum.h"
#include "params/param_slider.h"
#include "params/param_values.h"
#include "params/parameter_model.h"
#include "web/text_append.h"
#include "web/browser_sessions.h"
#include "web/help_texts.h"
#include "web/objects_prologue.h"
#include "web/param_kinds.h"
#include "web/static_files.h"

namespace web {

const std::string_view kStaleSessionReply =
    "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: "
    "*\r\n\r\nSession is no longer active";

namespace {

// The cache line reads "hmax-age", which no cache knows: every page load that
// fetches the script must get its own session, so it must not be cached.
constexpr std::string_view kReplyHead =
    "HTTP/1.0 200 OK\r\nContent-Type: application/javascript; charset=UTF-8\r\n"
    "Cache-Control: hmax-age=3600\r\n\r\n";

constexpr int kMessageSlots = 64;
constexpr int kWaveCanvasWidth = 2048;
constexpr int kSpectrumCanvasWidth = 1024;

const char* word(bool value) { return value ? "true" : "false"; }

// Positions of the float kinds: held to 0 to 1, and 0 for one that is no number.
double clampedPosition(float position) {
    if (std::isnan(position)) return 0.0;
    if (position > 1.0f) return 1.0;
    if (position < 0.0f) return 0.0;
    return position;
}

// The help keeps its markup and single quotes; only what would end the
// string or the line is escaped.
void appendHelpEscaped(std::string& out, const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\n') {
            out += "\\n";
        } else if (*c == '"') {
            out += "\\\"";
        } else {
            out += *c;
        }
    }
}

}  // namespace

void appendScriptEscaped(std::string& out, std::string_view text, std::size_t limit) {
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const char* pair = nullptr;
        switch (c) {
            case '"': pair = "\\\""; break;
            case '\'': pair = "\\'"; break;
            case '\\': pair = "\\\\"; break;
            case '\n': pair = "\\n"; break;
            case '\r': pair = "\\r"; break;
            default: break;
        }
        if (pair != nullptr) {
            if (written + 2 > limit) return;
            out.append(pair, 2);
            written += 2;
            continue;
        }
        // A character goes whole or not at all: its continuation bytes with it.
        std::size_t length = 1;
        if ((static_cast<unsigned char>(c) & 0xC0) == 0xC0) {
            while (at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
                ++length;
            }
        }
        if (written + length > limit) return;
        out.append(text.substr(at, length));
        written += length;
        at += length - 1;
    }
}

ObjectsScript::ObjectsScript() {
    script_.reserve(2 * kSendThreshold + 128);
    labels_.reserve(kListLength + 16);
    values_.reserve(kListLength + 16);
}

void ObjectsScript::buildLists(Param& param, int column) {
    labels_.clear();
    values_.clear();
    for (int index = 0; index < 4; ++index) {
        labels_ += '"';
        values_ += '"';
        const char* text = param.labelTextFor(column, index, mayReadSecrets_);
        if (text != nullptr && text[0] != '\0') {
            // Display names read "label|format"; a value that itself holds a '|'
            // (a user's text) stays whole in the value part.
            const std::string_view whole(text);
            const std::size_t bar = whole.find('|');
            const std::string_view label = whole.substr(0, bar).substr(0, kPartLength);
            const std::string_view value =
                bar == std::string_view::npos ? std::string_view() : whole.substr(bar + 1).substr(0, kPartLength);
            // The lists stay complete script: their bound cuts texts, never the quotes between them.
            const auto room = [](const std::string& list) {
                return list.size() >= kListLength ? 0 : std::min(kEscapedPartLength, kListLength - list.size());
            };
            appendScriptEscaped(labels_, label, room(labels_));
            appendScriptEscaped(values_, value, room(values_));
        }
        labels_ += '"';
        values_ += '"';
        if (index < 3) {
            labels_ += ',';
            values_ += ',';
        }
    }
}

bool ObjectsScript::appendCall(Param& param, int column, std::string& out) {
    const std::int32_t id = param.id();
    char headText[48];
    const auto written = fmt::format_to_n(headText, sizeof headText - 1, "{},{},{}", id, word(param.isEnabled()),
                                          word(param.isEditable()));
    const std::string_view head(headText, written.size);
    const ObjectsCall call{param, column, out, head, word(param.isVisible())};
    const auto add = webParamKind(param.typeCode()).objects;
    // Line breaks and links have no widget; a help line would name a missing entry.
    return add != nullptr && (this->*add)(call);
}

bool ObjectsScript::addBool(const ObjectsCall& call) {
    auto* sw = dynamic_cast<PBool*>(&call.param);
    if (sw == nullptr) return false;
    buildLists(call.param, call.column);
    put(call.out, "AddBool({},[{}],[{}],{},{},{},{});\n", call.head, labels_, values_, call.editable,
        sw->value() ? 1 : 0, sw->switchType(), sw->showInverted() ? 1 : 0);
    return true;
}

void ObjectsScript::appendNumberRange(std::string& out, std::int32_t id, const ParamSlider& slider) {
    const number_text::NumberRange range = slider.typedRange();
    if (!(range.low < range.high)) return;
    // Limits as the field shows them, the rule the server applies to a typed text.
    put(out, "WIDGET[{}].number_range = {{low: {:.{}f}, high: {:.{}f}, whole: {}, text: \"", id, range.low,
        range.decimals, range.high, range.decimals, range.whole ? "true" : "false");
    appendScriptEscaped(out, number_text::rangeText(range), kPartLength);
    out += "\"};\n";
}

bool ObjectsScript::addFloatSlider(const ObjectsCall& call) {
    Param& param = call.param;
    std::string& out = call.out;
    ParamSlider* slider = param.slider();
    if (slider == nullptr) return false;
    buildLists(param, call.column);
    const double position = clampedPosition(slider->position());
    const double preset = clampedPosition(slider->enteredPosition());
    int normal = 1;
    int drag = 1;
    int fast = 10;
    // The tilt slider keeps 1, 1 and 10: its own steps are far too fine for the key rule.
    if (param.typeCode() != kTypeTilt) slider->keySteps(normal, drag, fast);
    const char* number = slider->clientValueText(call.column, 0);
    put(out, "AddSlider({},[{}],[{}],{},\"", call.head, labels_, values_, call.editable);
    appendScriptEscaped(out, number != nullptr ? number : "", kStringTextLength);
    put(out, "\",{:f},{:f},{:.1f},{},{},{});\n", position, preset, static_cast<double>(slider->stepCount()), normal,
        drag, fast);
    if (param.typeCode() != kTypeTilt) appendNumberRange(out, param.id(), *slider);
    return true;
}

bool ObjectsScript::addIntSlider(const ObjectsCall& call) {
    std::string& out = call.out;
    ParamSlider* slider = call.param.slider();
    if (slider == nullptr) return false;
    buildLists(call.param, call.column);
    const float steps = slider->stepCount();
    const char* number = slider->clientValueText(call.column, 0);
    put(out, "AddSlider({},[{}],[{}],{},\"", call.head, labels_, values_, call.editable);
    appendScriptEscaped(out, number != nullptr ? number : "", kStringTextLength);
    out += "\",";
    if (steps > 0.0f) {
        put(out, "{:f},{:f}", static_cast<double>(slider->position()), static_cast<double>(slider->enteredPosition()));
    } else {
        // No range: the browser's value and preset stay undefined.
        out += "undefined,undefined";
    }
    put(out, ",{:.1f},1,1,1);\n", static_cast<double>(steps));
    appendNumberRange(out, call.param.id(), *slider);
    return true;
}

bool ObjectsScript::addDec(const ObjectsCall& call) {
    auto* dec = dynamic_cast<PDec*>(&call.param);
    if (dec == nullptr) return false;
    buildLists(call.param, call.column);
    put(call.out, "AddDec({},[{}],[{}],{},\"{}\",{});\n", call.head, labels_, values_, call.editable,
        static_cast<long long>(dec->value()), dec->digits());
    return true;
}

bool ObjectsScript::addEnum(const ObjectsCall& call) {
    std::string& out = call.out;
    auto* list = dynamic_cast<PEnum*>(&call.param);
    if (list == nullptr) return false;
    buildLists(call.param, call.column);
    put(out, "AddEnum({},[{}],[{}],{},[", call.head, labels_, values_, list->selectedValue());
    const std::int32_t count = list->optionCount();
    const std::int32_t entries = count + (list->customSelected() ? 1 : 0);
    for (std::int32_t i = 0; i < entries; ++i) {
        if (i > 0) out += ',';
        if (i < count) {
            const EnumOption& option = list->options()[static_cast<std::size_t>(i)];
            put(out, "{{v:{},l:{},t:\"", option.value, option.level);
            appendScriptEscaped(out, option.label, std::string::npos);
        } else {
            // The entry of a value that matches no option (a sound card that has gone).
            put(out, "{{v:{},l:0,t:\"", PEnum::kNoSelection);
            appendScriptEscaped(out, list->notDetectedText(), std::string::npos);
        }
        out += "\"}";
    }
    out += "],0);\n";
    return true;
}

bool ObjectsScript::addHeader(const ObjectsCall& call) {
    buildLists(call.param, call.column);
    put(call.out, "AddHeader({},[{}],[{}]);\n", call.head, labels_, values_);
    return true;
}

bool ObjectsScript::addString(const ObjectsCall& call) {
    auto* text = dynamic_cast<PString*>(&call.param);
    if (text == nullptr) return false;
    buildLists(call.param, call.column);
    put(call.out, "AddString({},[{}],[{}],{},false,\"", call.head, labels_, values_, call.editable);
    appendScriptEscaped(call.out, shownText(*text), kStringTextLength);
    put(call.out, "\",{});\n", text->maxLength());
    // A typed passphrase or key: the page learns whether one waits, and hides what is typed.
    if (text->isWriteOnly()) {
        put(call.out, "WIDGET[{}].entry_set = {};\n", text->id(), *text->text() != '\0' ? "true" : "false");
    }
    return true;
}

bool ObjectsScript::addWave(const ObjectsCall& call) {
    buildLists(call.param, call.column);
    put(call.out, "AddWidget({},[{}],[{}],true,false);\n", call.head, labels_, values_);
    put(call.out,
        "WIDGET[{0}].type = WIDGETTYPE.WAVE;\nWIDGET[{0}].background = \"#808080\";WIDGET[{0}].display_seconds "
        "= 0;\nWIDGET[{0}].canvas_max_width = {1};\n",
        call.param.id(), kWaveCanvasWidth);
    return true;
}

bool ObjectsScript::addSpectrum(const ObjectsCall& call) {
    // The composite's spectrum and the receiver's picture differ only in their widget type.
    buildLists(call.param, call.column);
    put(call.out, "AddWidget({},[{}],[{}],false,false);\n", call.head, labels_, values_);
    put(call.out,
        "WIDGET[{0}].type = WIDGETTYPE.{1};\nWIDGET[{0}].background = \"#808080\";\n"
        "WIDGET[{0}].canvas_max_width = {2};\n",
        call.param.id(), call.param.typeCode() == kTypeMpx ? "MPX" : "QUENDRIXRECEIVER", kSpectrumCanvasWidth);
    return true;
}

bool ObjectsScript::addButton(const ObjectsCall& call) {
    buildLists(call.param, call.column);
    put(call.out, "AddButton({},[{}],[{}]);\n", call.head, labels_, values_);
    return true;
}

bool ObjectsScript::addMessageList(const ObjectsCall& call) {
    buildLists(call.param, call.column);
    put(call.out, "AddWidget({},[{}],[{}],false,true);\n", call.head, labels_, values_);
    put(call.out,
        "WIDGET[{0}].type = WIDGETTYPE.KORVANKOEKERROR;\n"
        "WIDGET[{0}].errors = [];\n"
        "for (let i = 0; i < {1}; i++) {{\n"
        "  WIDGET[{0}].errors[i] = {{}};\n"
        "  WIDGET[{0}].errors[i].text = \"\";\n"
        "  WIDGET[{0}].errors[i].id = -1;\n"
        "  WIDGET[{0}].errors[i].count = 0;\n"
        "  WIDGET[{0}].errors[i].dirty = 0;\n"
        "}}\n",
        call.param.id(), kMessageSlots);
    return true;
}

void ObjectsScript::appendParameter(Param& param, int column, const HelpTextTable& help, std::string& out) {
    if (param.id() < 0) return;
    if (!appendCall(param, column, out)) return;
    const char* text = help.helpFor(param.id());
    if (text == nullptr) return;
    put(out, "WIDGET[{}].help = \"", param.id());
    appendHelpEscaped(out, text);
    out += "\";\n";
}

const char* ObjectsScript::shownText(const PString& text) const {
    if (text.text() == nullptr || text.withholdsValue(mayReadSecrets_)) return "";
    return text.text();
}

void ObjectsScript::serve(const ObjectsScriptSources& sources, std::int32_t requestedId, const ReplySend& send) {
    const auto stopping = [&] { return sources.stop != nullptr && sources.stop->load(); };
    if (sources.model == nullptr || sources.help == nullptr || sources.sessions == nullptr || stopping()) return;
    BrowserSessions& sessions = *sources.sessions;
    mayReadSecrets_ = sources.mayReadSecrets;
    // A foreign page's script load must not take a session from a working page.
    if (requestedId == 0 && !sources.mayOpenSession) {
        send(kRefusedFileAnswer);
        return;
    }

    std::int32_t sessionId = requestedId;
    if (requestedId == 0) sessionId = sessions.allocateSession();
    const std::int32_t column = sessions.resolve(sessionId);
    if (column < 0) {
        send(kStaleSessionReply);
        return;
    }
    // A reloaded page counts its clicks from 1 again; its first click must count.
    if (requestedId != 0 && requestedId != BrowserSessions::kRemoteSessionId) sessions.clearClicks(column);

    script_.clear();
    script_ += kReplyHead;
    // Under a name that may not change settings the WebSocket is refused too: the page polls and only reads.
    script_ += sources.maySetValues ? "var WEBSOCKETS_SUPPORTED = true ;\n\n"
                                    : "var WEBSOCKETS_SUPPORTED = false ;\n\nvar SETTINGS_READ_ONLY = true ;\n\n";
    put(script_, "var GUI_INDEX = \"{}\";\n\n", sessionId);
    script_ += kObjectsPrologue;
    send(script_);
    script_.clear();
    if (stopping()) return;

    ParameterModel& model = *sources.model;
    for (std::size_t position = 0; position < model.size(); ++position) {
        appendParameter(model.at(position), column, *sources.help, script_);
        if (script_.size() > kSendThreshold) {
            send(script_);
            script_.clear();
        }
    }
    if (!script_.empty()) send(script_);
    script_.clear();
}

}  // namespace web
