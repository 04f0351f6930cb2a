#pragma once
// One widget of the classic settings page: a script element whose
// document.write joins three calls of the skin's widget script, the box
// (BoxIn), the widget that the parameter's class calls for, and the box's end
// (BoxOut), so that the browser builds the box while it reads the page.

#include <string>
#include <string_view>

class Param;

namespace Web {

// Appends the element of `param` to `out`. `node` stands for it in the page's
// tree; its box percentages win where they are not negative.
void emitWidget(std::string& out, Param& param, const Param& node);

// A text placed in a quoted script string that document.write turns into
// HTML: quotes as character references, line ends as escapes, a backslash
// doubled and "<" as \x3c, so no text can end the string or the script
// element. At most `limit` characters are written.
void appendWidgetEscaped(std::string& out, std::string_view text, std::size_t limit = 8192);

}  // namespace Web
