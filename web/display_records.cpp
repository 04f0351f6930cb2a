// The update records of the live displays and the receiver panel.

#include <algorithm>
#include <cmath>

#include "params/param.h"
#include "params/param_display.h"
#include "runtime/packet_history.h"
#include "web/display_producers.h"
#include "web/update_protocol.h"
#include "runtime/display_history.h"

namespace web {

namespace {

constexpr std::int32_t kWaveMaxWidth = 2048;
constexpr std::int32_t kWaveMaxHeight = 2047;
constexpr std::int32_t kPanelMaxWidth = 1024;
constexpr std::int32_t kPanelMaxHeight = 1023;
// Red zones are not drawn: the column words carry their empty marks.
constexpr std::uint16_t kNoUpperRedZone = 0;
// Larger than any row number, since the tallest waveform picture has 2047 rows.
constexpr std::uint16_t kNoLowerRedZone = 9999;
constexpr std::int32_t kReceiverScale = 6000;
// Scaled margins stay within plus or minus 10000, so none can equal kReceiverMissing, which is
// -32768 when read as a signed 16-bit word.
constexpr std::int32_t kReceiverLimit = 10000;
constexpr std::uint16_t kReceiverMissing = 0x8000;

// Callers count payloadWords from 4, for width, height and the two flags, and add the words they
// write after the head. The length sent is one more, so a head alone announces 5. A caller must
// then write exactly the words it counted.
void displayHead(UpdateWords& words, std::uint16_t type, std::size_t payloadWords, const UpdateRecord& record,
                 std::int32_t width, std::int32_t height, bool enabled, bool active) {
    words.word(type);
    words.word(static_cast<std::int64_t>(payloadWords + 1));
    words.word(record.number(0));
    words.word(record.number(1));
    words.word(width);
    words.word(height);
    words.word(enabled ? 1 : 0);
    words.word(active ? 1 : 0);
}

// The panels cap their sizes as unsigned numbers: a negative size is the largest.
std::int32_t unsignedCap(std::int32_t value, std::int32_t cap) {
    // Through the unsigned cast -1 becomes 4294967295, so with a cap of 1023 the result is 1023;
    // zero stays zero.
    return static_cast<std::int32_t>(std::min(static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(cap)));
}

// Integer division drops the fraction toward zero: 60000 gives 10, and anything between -5999 and
// 5999 gives 0. A negative result is sent in two's complement, so -10 becomes 65526.
std::uint16_t receiverWord(bool present, std::int32_t value) {
    if (!present) return kReceiverMissing;
    return static_cast<std::uint16_t>(std::clamp(value / kReceiverScale, -kReceiverLimit, kReceiverLimit));
}

}  // namespace

// Applies a zoom first, even if no record is sent afterwards, then sends either a head alone or a
// head with the columns from the first redrawn one to the right edge.
void UpdateProtocol::writeWave(const UpdateCall& call) {
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    auto& wave = static_cast<PWave&>(record.param);
    const std::int32_t height = std::clamp(record.number(3), 0, kWaveMaxHeight);
    // A zero height also forces the width to zero, so the later test of width alone catches both
    // empty sizes.
    const std::int32_t width = height == 0 ? 0 : std::clamp(record.number(2), 0, kWaveMaxWidth);
    if (record.hasValuePart()) {
        // A zoom: the display's time base, for every view; no settings change.
        // The zoom steps as a 64-bit difference: a client's number near the 32-bit limits must not wrap.
        const float factor =
            std::pow(1.0333333f, static_cast<float>(static_cast<std::int64_t>(record.number(5)) - 32768));
        // The number 32768 means no change. One step up gives a factor of about 1.033, and ten
        // steps down, 32758, about 0.72.
        wave.zoomTimeBase(factor);
    }
    if (!record.mustSend && !record.changed) return;
    const bool enabled = wave.isEnabled();
    const bool active = wave.isEditable();
    DisplayHistory* history = wave.history();
    if (width == 0 || !enabled || !active || history == nullptr) {
        displayHead(words, kWidgetWave, 4, record, width, height, enabled, active);
        return;
    }
    // Drawing has to come before the head, because the first redrawn column decides the length
    // that the head announces.
    const WavePicture picture = producers_->readWave(record.column, width, height, wave, *history, record.mustSend);
    // Keeping this within 0..width stops the unsigned column count below from wrapping; when it
    // equals width, no columns follow.
    const std::int32_t first = std::clamp(picture.firstColumn, 0, width);
    // Eight fixed words, then eight per column: six levels and two red zone marks. With width 100
    // and first 90 the payload is 88 words.
    displayHead(words, kWidgetWave, 8 + 8 * static_cast<std::size_t>(width - first), record, width, height, enabled,
                active);
    words.word(wave.alignWindow() ? 1 : 0);
    words.word(picture.scroll);
    words.word(first);
    // The time base travels in steps of 1/2048 second, rounded to the nearest: 0.5 s is sent as
    // 1024.
    words.word(std::lround(wave.timeBaseSeconds() * 2048.0f));
    const LevelTables& tables = producers_->tables();
    for (std::int32_t x = first; x < width; ++x) {
        for (const std::uint16_t word : tables.columnWords(x, true)) words.word(word);
        words.word(kNoUpperRedZone);
        words.word(kNoLowerRedZone);
    }
}

// Sends the whole spectrum each time, with no partial redraw. Its sizes pass through unsignedCap,
// so a negative size asks for the largest picture, whereas writeWave treats it as empty.
void UpdateProtocol::writeMpx(const UpdateCall& call) {
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    auto& spectrum = static_cast<PMpx&>(record.param);
    const std::int32_t height = unsignedCap(record.number(3), kPanelMaxHeight);
    const std::int32_t width = height == 0 ? 0 : unsignedCap(record.number(2), kPanelMaxWidth);
    if (!record.mustSend && !record.changed) return;
    const bool enabled = spectrum.isEnabled();
    const bool active = spectrum.isEditable();
    DisplayHistory* history = spectrum.history();
    if (width == 0 || !enabled || !active || history == nullptr) {
        displayHead(words, kWidgetMpx, 4, record, width, height, enabled, active);
        return;
    }
    const int columns = producers_->readSpectrum(record.column, width, height, spectrum, *history);
    // The head carries the number of columns actually drawn in place of the requested width. For
    // 300 columns the payload is 4 + 6 * 300 = 1804 words.
    displayHead(words, kWidgetMpx, 4 + 6 * static_cast<std::size_t>(columns), record, columns, height, enabled,
                active);
    const LevelTables& tables = producers_->tables();
    for (int x = 0; x < columns; ++x) {
        for (const std::uint16_t word : tables.columnWords(x, false)) words.word(word);
    }
}

void UpdateProtocol::writeReceiver(const UpdateCall& call) {
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    auto& receiver = static_cast<PQdrxReceiver&>(record.param);
    const std::int32_t height = std::clamp(record.number(3), 0, kPanelMaxHeight);
    const std::int32_t width = height == 0 ? 0 : std::clamp(record.number(2), 0, kPanelMaxWidth);
    PacketHistory* history = receiver.receiverStatus();
    // New slots reach every view with its next record; this one's flag was taken already.
    if (history != nullptr && history->takeChanged()) receiver.markChanged();
    // This test comes after the history's change flag is taken, so new slots are marked for the
    // other views even when this record sends nothing.
    if (!record.mustSend && !record.changed) return;
    const bool enabled = receiver.isEnabled();
    const bool active = receiver.isEditable();
    if (width == 0 || !enabled || !active || history == nullptr) {
        displayHead(words, kWidgetReceiver, 4, record, width, height, enabled, active);
        return;
    }
    // All columns are read from this one snapshot, so they share a single head position.
    history->snapshot(*receiverSnapshot_);
    displayHead(words, kWidgetReceiver, 4 + 4 * static_cast<std::size_t>(width), record, width, height, enabled,
                active);
    const PacketHistory::Snapshot& snapshot = *receiverSnapshot_;
    for (std::int32_t j = 0; j < width; ++j) {
        // The last column shows the slot just before head, and the first the one width slots back.
        // With head 500 and width 100 the columns run over 400..499, each modulo kSlots. When head
        // is smaller than width the unsigned difference wraps, which still finds the right slot as
        // long as kSlots divides 2^32.
        const auto index = static_cast<std::size_t>(
            (static_cast<std::uint32_t>(snapshot.head) - static_cast<std::uint32_t>(width) + static_cast<std::uint32_t>(j)) %
            PacketHistory::kSlots);
        const PacketHistorySlot& slot = snapshot.slots[index];
        words.word(receiverWord(slot.resetSeen, slot.resetMargin));
        words.word(receiverWord(slot.normalSeen, slot.normalMargin));
        words.word(receiverWord(slot.rebuiltSeen, slot.rebuiltMargin));
        // The top bit flags a dropout and the lower bits hold the packet count: 3 packets with a
        // dropout give 32771.
        words.word((slot.dropout ? kReceiverMissing : 0) + static_cast<std::uint16_t>(slot.redundancyPackets));
    }
}

}  // namespace web
