#pragma once
// What the web interface does with a parameter of each class: one record per
// class code names, for every page and protocol, the writer of that class,
// so that a class's handling is looked up in one place and added in one row.
// A code without a row of its own (line breaks, links, a code not known here)
// gets the record of an element without a widget: left off the classic page
// but for the marked "Unknown type" call, without lines in objects.js, without
// an update record, and named unsupported by the JSON protocol.
//
// The table is constant: any thread may read it. The writers run with the
// settings lock held, as their callers do.

#include <cstdint>

class Param;

namespace web {

class JsonAnswer;
class ObjectsScript;
class UpdateProtocol;
class WidgetCall;
struct ObjectsCall;
struct UpdateCall;

struct WebParamKind {
    // The classic settings page draws the element as a widget of its own.
    bool classicWidget = false;
    // The classic widget's box takes its name and value text from the display
    // name; otherwise both are blanks.
    bool labelledWidget = false;
    // Forms the classic page's widget call.
    void (WidgetCall::*widget)() = nullptr;
    // Appends the objects.js constructor call (and display lines); false, or
    // none, when the element has no widget there and so no help line either.
    bool (ObjectsScript::*objects)(const ObjectsCall& call) = nullptr;
    // Applies an update record's value part and writes the state record; none: no record.
    void (UpdateProtocol::*update)(const UpdateCall& call) = nullptr;
    // Applies a JSON object's new value and writes the item; none: the item
    // names the class unsupported.
    void (JsonAnswer::*json)(Param& param, const char* newValue) = nullptr;
};

// The record of class code `typeCode`.
const WebParamKind& webParamKind(std::int32_t typeCode);

}  // namespace web
