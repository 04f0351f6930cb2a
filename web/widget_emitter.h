#pragma once
// One widget of the classic settings page: a script element whose
// document.write joins three calls of the skin's widget script, the box
// (BoxIn), the widget that the parameter's class calls for, and the box's end
// (BoxOut), so that the browser builds the box while it reads the page.

#include <cstdint>
#include <string>
#include <string_view>

class Param;

namespace web {

struct WebParamKind;

// The widget call of one element as the writer of its class forms it; the
// class's record in the kind table (web/param_kinds.h) names the writer.
class WidgetCall {
public:
    // `name` and `valueText` come escaped.
    WidgetCall(Param& param, std::string_view name, std::string_view valueText, bool mayReadSecrets)
        : param_(param), name_(name), valueText_(valueText), mayReadSecrets_(mayReadSecrets) {}

    std::string text;
    // The box's style and text alignment that the widget calls for.
    const char* style = "panel2";
    int textAlign = 0;

private:
    friend const WebParamKind& webParamKind(std::int32_t typeCode);

    void writeBool();
    void writeSlider();
    void writeDec();
    void writeEnum();
    void writeString();
    // The live displays: a canvas that the page's script draws.
    void writeDisplay();
    void writeButton();
    void writeHeading();
    void writeUnknown();

    Param& param_;
    std::string_view name_;
    std::string_view valueText_;
    bool mayReadSecrets_;
};

// Appends the element of `param` to `out`. `node` stands for it in the page's
// tree; its box percentages win where they are not negative. A secret's value
// is left empty unless `mayReadSecrets`.
void emitWidget(std::string& out, Param& param, const Param& node, bool mayReadSecrets = true);

// A text placed in a quoted script string that document.write turns into
// HTML, so it is escaped for both, HTML first: "&", "<", ">" and both quotes as
// character references (which hold no character a script string minds), then
// line ends as escapes and a backslash doubled. No text can end the string or
// the script element, nor become markup once written into the page. At most
// `limit` characters are written.
void appendWidgetEscaped(std::string& out, std::string_view text, std::size_t limit = 8192);

}  // namespace web
