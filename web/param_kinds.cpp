/*
 * Maps a parameter's class code to the member functions that handle it, by a linear search through
 * a constant table. The caller gets a reference to a record and calls one of its pointers on its
 * own WidgetCall, ObjectsScript, UpdateProtocol or JsonAnswer object. An unmatched code yields one
 * shared fallback record, so there is always something to refer to.
 */
#include "web/param_kinds.h"

#include "params/param.h"
#include "web/json_protocol.h"
#include "web/objects_script.h"
#include "web/update_protocol.h"
#include "web/widget_emitter.h"

namespace web {

// The table sits inside the function because the writers of ObjectsScript are private and name
// only this function as a friend; at namespace scope their addresses would not compile. The
// records are static, so the returned reference stays valid.
const WebParamKind& webParamKind(std::int32_t typeCode) {
    struct Row {
        std::int32_t typeCode;
        WebParamKind kind;
    };
    using W = WidgetCall;
    using O = ObjectsScript;
    using U = UpdateProtocol;
    using J = JsonAnswer;
    // The float classes share one slider on every page; the integer slider
    // differs in objects.js and the JSON value only. Groups and headings
    // share the header record; the displays share the classic page's canvas.
    static constexpr Row kRows[] = {
        {kTypeBool, {true, true, &W::writeBool, &O::addBool, &U::writeBool, &J::answerBool}},
        {kTypeFloat, {true, true, &W::writeSlider, &O::addFloatSlider, &U::writeSlider, &J::answerFloat}},
        {kTypeFloatDb, {true, true, &W::writeSlider, &O::addFloatSlider, &U::writeSlider, &J::answerFloat}},
        {kTypeTilt, {true, true, &W::writeSlider, &O::addFloatSlider, &U::writeSlider, &J::answerFloat}},
        {kTypeInt, {true, true, &W::writeSlider, &O::addIntSlider, &U::writeSlider, &J::answerInt}},
        {kTypeDec, {true, true, &W::writeDec, &O::addDec, &U::writeDec, &J::answerInt}},
        {kTypeEnum, {true, true, &W::writeEnum, &O::addEnum, &U::writeEnum, &J::answerEnum}},
        {kTypeSubLevel, {false, false, &W::writeUnknown, &O::addHeader, &U::writeHeader, nullptr}},
        {kTypeString, {true, true, &W::writeString, &O::addString, &U::writeString, &J::answerString}},
        {kTypeWave, {true, false, &W::writeDisplay, &O::addWave, &U::writeWave, &J::answerLevel}},
        {kTypeMpx, {true, false, &W::writeDisplay, &O::addSpectrum, &U::writeMpx, &J::answerLevel}},
        {kTypeButton, {true, true, &W::writeButton, &O::addButton, &U::writeButton, &J::answerButton}},
        {kTypeHeading, {false, true, &W::writeHeading, &O::addHeader, &U::writeHeader, nullptr}},
        {kTypeMessageList,
         {false, false, &W::writeUnknown, &O::addMessageList, &U::writeMessageList, &J::answerMessages}},
        {kTypeReceiver, {true, false, &W::writeDisplay, &O::addSpectrum, &U::writeReceiver, &J::answerReceiver}},
    };
    // A null pointer means there is nothing to call, so objects, update and json must be tested
    // before use; widget is set in every record, this one included.
    static constexpr WebParamKind kNoWidget{false, false, &W::writeUnknown, nullptr, nullptr, nullptr};
    for (const Row& row : kRows) {
        if (row.typeCode == typeCode) return row.kind;
    }
    return kNoWidget;
}

}  // namespace web
