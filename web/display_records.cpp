#include "params/param.h"
#include "params/param_display.h"
#include "web/display_producers.h"
#include "web/update_protocol.h"

namespace Web {

namespace {

void displayHead(UpdateWords& words, std::uint16_t type, std::size_t payloadWords, const UpdateRecord& record,
                 std::int32_t width, std::int32_t height) {
    words.word(type);
    words.word(static_cast<std::int64_t>(payloadWords + 1));
    words.word(record.number(0));
    words.word(record.number(1));
    words.word(width);
    words.word(height);
    words.word(record.param.isEnabled() ? 1 : 0);
    words.word(record.param.isEditable() ? 1 : 0);
}

}  // namespace

void UpdateProtocol::writeWave(UpdateWords& words, const UpdateRecord& record) {
    if (!record.answers()) return;
    displayHead(words, kWidgetWave, 4, record, record.number(2), record.number(3));
}

void UpdateProtocol::writeMpx(UpdateWords& words, const UpdateRecord& record) {
    if (!record.answers()) return;
    displayHead(words, kWidgetMpx, 4, record, 0, record.number(3));
}

void UpdateProtocol::writeReceiver(UpdateWords& words, const UpdateRecord& record) {
    if (!record.answers()) return;
    displayHead(words, kWidgetReceiver, 4, record, 0, record.number(3));
}

}  // namespace Web
