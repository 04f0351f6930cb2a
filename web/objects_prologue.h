#pragma once
// The fixed beginning of objects.js after its two variables: the widget kinds
// (WIDGETTYPE), the browser's widget catalogue (WIDGET) and the fourteen
// constructors that the per-parameter lines call. Both browser clients and the
// update records use the same kind numbers, so they never change.

#include <string_view>

namespace web {

extern const std::string_view kObjectsPrologue;

}  // namespace web
