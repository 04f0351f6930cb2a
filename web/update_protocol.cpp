/*
 * Lets a client read and change parameters through number records in the request path, answered
 * with a run of binary words. The installed routes first pace the poll outside the settings lock
 * and then serve it. serveUpdate goes through the records twice: once to learn whether they change
 * anything or name a secret, and once to apply and answer them. handleRecord finds the parameter
 * and calls the write method for its type, which applies a value part before it appends the
 * answer. Per-worker buffers hold the parsed numbers and the rebuilt text.
 */
#include "web/update_protocol.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "params/param.h"
#include "params/param_text.h"
#include "params/parameter_model.h"
#include "params/parameter_tree.h"
#include "params/param_values.h"
#include "params/param_enum.h"
#include "params/message_list.h"
#include "params/walks.h"
#include "platform/last_error.h"
#include "runtime/instance_config.h"
#include "web/browser_sessions.h"
#include "web/button_actions.h"
#include "web/display_producers.h"
#include "web/http_server.h"
#include "web/json_protocol.h"
#include "web/param_kinds.h"
#include "web/reply_writer.h"
#include "web/routes.h"
#include "web/static_files.h"
#include "runtime/display_history.h"

namespace web {

namespace {

constexpr std::string_view kUpdatePrefix = "/update";
constexpr std::string_view kJsonPrefix = "/json";
constexpr std::size_t kShownBadLength = 64;
constexpr std::size_t kShownRefusedLength = 32;

// The texts whose typed values are secrets: never echoed to the log.
bool isSecretText(std::int32_t id) {
    return id == tree_ids::kStreamHashKey || id == tree_ids::kNewPassword || id == tree_ids::kNewHashKey;
}

// For "/update7/12,0" the text handed over starts at "7/12,0". The route has matched the prefix,
// so the pointer is at worst on the closing NUL.
std::int32_t sessionIdAfter(std::string_view path, std::size_t prefix) {
    // The path is NUL-terminated behind its end.
    return param_text::parseInteger(path.data() + prefix);
}

// Where the records begin: behind the first '/' after the prefix; empty without one.
std::string_view recordsOf(std::string_view path, std::size_t prefix) {
    const std::size_t slash = path.find('/', prefix);
    if (slash == std::string_view::npos) return {};
    return path.substr(slash + 1);
}

std::int32_t saturatedInt32(float value) {
    // Only NaN differs from itself; it becomes 0, because casting it to an integer is undefined.
    if (!(value == value)) return 0;
    // As a float this limit rounds up to 2147483648, the first value the cast could not hold, so
    // everything that reaches the cast fits.
    if (value >= 2147483647.0f) return 2147483647;
    if (value <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<std::int32_t>(value);
}

}  // namespace

// Joins a 32-bit value sent as two 16-bit halves: 1 and 1 give 65537, and 65535 and 65535 give -1.
// The sum is formed in 64 bits, where it cannot overflow, and then reduced to its low 32 bits.
std::int32_t twoHalves(std::int32_t low, std::int32_t high) {
    const std::int64_t sum = static_cast<std::int64_t>(low) + 65536 * static_cast<std::int64_t>(high);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum)));
}

// Prepares the unread rest of a path for the log and hides the typed values of secret texts. It
// resumes where the parser stopped, with the id and field index reached there, and tracks both
// through the records that follow. If it starts in field 6 of a secret text, "x,y/5,0" is shown as
// ".../5,0".
std::string badCharacterLine(std::string_view rest, std::int32_t currentId, int currentIndex) {
    std::string shown;
    std::int32_t id = currentId;
    int index = currentIndex;
    std::uint32_t number = 0;  // wraps as the record parser's numbers do
    bool masked = false;
    for (const char c : rest) {
        if (c == '\0' || shown.size() >= kShownBadLength) break;
        const bool secretValue = index >= 5 && isSecretText(id);
        // Commas inside a secret value are hidden too; only the slash that ends the record gets
        // through. One "..." stands for the whole value, so its length does not show.
        if (secretValue && c != '/') {
            if (!masked) shown += "...";
            masked = true;
            continue;
        }
        shown += c;
        if (c == '/') {
            index = 0;
            number = 0;
            id = 0;
            masked = false;
        } else if (c == ',') {
            // The id is complete only at its first comma; from there on the record can be
            // recognised as a secret's.
            if (index == 0) id = static_cast<std::int32_t>(number);
            ++index;
            number = 0;
        } else if (c >= '0' && c <= '9' && index == 0) {
            // The id the parser will read: endless digits wrap there, so they wrap here
            // too, and a record whose id wraps onto a secret's is masked as that one.
            number = number * 10u + static_cast<std::uint32_t>(c - '0');
        }
    }
    // The dots can overshoot the limit: with 63 characters shown they make 66, which is cut back
    // to 64.
    if (shown.size() > kShownBadLength) shown.resize(kShownBadLength);
    return shown;
}

UpdateProtocol::UpdateProtocol(BrowserSessions& sessions, ProtocolSources sources)
    : sessions_(sessions),
      sources_(sources),
      producers_(std::make_unique<DisplayProducers>()),
      receiverSnapshot_(std::make_unique<PacketHistory::Snapshot>()),
      json_(std::make_unique<JsonProtocol>(*this)) {}

// Stands here because unique_ptr needs the complete types of the objects it deletes.
UpdateProtocol::~UpdateProtocol() = default;

// The installed functions keep a pointer to this object, so it must outlive their use by the
// table.
void UpdateProtocol::install(RouteTable& routes) {
    routes.setBeforeLock(RouteId::Update, [this](Request& request) {
        pace(request, sessionIdAfter(request.path, kUpdatePrefix.size()));
    });
    routes.setHandler(RouteId::Update, [this](Request& request) { serveUpdate(request); });
    routes.setBeforeLock(RouteId::Json, [this](Request& request) {
        pace(request, sessionIdAfter(request.path, kJsonPrefix.size()));
    });
    routes.setHandler(RouteId::Json, [this](Request& request) {
        json_->serve(request, sessionIdAfter(request.path, kJsonPrefix.size()));
    });
}

// Holds a poll back until waitForSamples returns. Test requests, a missing history, switched-off
// waiting, an unknown session or a lock not obtained in time all skip the wait without an error;
// the handler judges the session itself later.
void UpdateProtocol::pace(const Request& request, std::int32_t sessionId) {
    DisplayHistory* history = sources_.firstHistory;
    if (request.fake || history == nullptr || !history->waitingEnabled()) return;
    std::int32_t columnBase = kRemoteColumnBase;
    if (sessionId != kRemoteSession) {
        // A look at the table without ageing it: the request's own lookup comes later, under the lock.
        ParameterModel* model = request.server.context().model;
        if (model == nullptr) return;
        // The lock covers only the look at the session table. It is released at the end of this
        // block, before the wait below, which would otherwise keep the settings locked.
        auto lock = model->lockSettings(std::chrono::milliseconds(2000));
        if (!lock.owns_lock()) return;
        // -1 stands for a session not found; slots with an age of -1 are passed over.
        columnBase = -1;
        for (int slot = 0; slot < BrowserSessions::kSlots; ++slot) {
            if (sessions_.ageOf(slot) != -1 && sessions_.idOf(slot) == sessionId) columnBase = sessions_.columnBaseOf(slot);
        }
        if (columnBase < 0) return;
    }
    history->waitForSamples(columnBase, kPacingMs);
}

// The common start of a request: it resolves the session, refreshes status values and anchors the
// session's two display columns in both histories. On an unknown session it has already sent the
// 409 page and returns nothing, so the caller must simply stop. It therefore has to run before any
// reply header goes out.
std::optional<std::int32_t> UpdateProtocol::enter(Request& request, std::int32_t sessionId) {
    const std::int32_t columnBase = sessions_.resolve(sessionId);
    ParameterModel& model = *request.server.context().model;
    if (sources_.packets != nullptr) {
        const PacketHistory& history = *sources_.packets;
        if (PInt* state = paramForDisplay(model, tree_ids::kStreamStatus)) state->setValue(history.streamState());
        if (PInt* playing = paramForDisplay(model, tree_ids::kPlayingNow)) playing->setValue(history.playingNow());
    }
    if (columnBase < 0) {
        request.writer.sendErrorPage(409, "SESSION ERROR", kSessionErrorText);
        return std::nullopt;
    }
    if (ParameterWalks* walks = request.server.context().walks) walks->refreshStatus();
    for (DisplayHistory* history : {sources_.firstHistory, sources_.secondHistory}) {
        if (history == nullptr) continue;
        history->anchorColumn(BrowserSessions::columnFor(columnBase, 0));
        history->anchorColumn(BrowserSessions::columnFor(columnBase, 1));
    }
    return columnBase;
}

// The write methods call this for a value part even when the parameter is hidden or the text was
// refused, so the marks tell that a value arrived, not that a setting differs.
void UpdateProtocol::markValue(Request& request) {
    request.server.markChanged(request.instanceIndex);
    request.valuesChanged = true;
}

// An empty reason means there is nothing to report, so callers can pass the result of a setter
// straight in.
void UpdateProtocol::reportRefusal(const Param& param, std::string_view typed, const std::string& reason) {
    if (reason.empty() || sources_.instance == nullptr) return;
    // The text came from outside: a short piece of it, no control character.
    std::string shown(typed.substr(0, kShownRefusedLength));
    for (char& c : shown) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
        // letters of UTF-8 text would turn into question marks.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    postStatusMessage(sources_.instance->statusMessages, kStatusWarning, "{} \"{}\" refused\n{}",
                      param_text::labelPart(param.name(0)), shown, reason);
}

// Leaves the typed text out, unlike reportRefusal, because a string field can hold a password or
// key that a status message would show.
void UpdateProtocol::reportTextRefusal(const Param& param, const std::string& reason) {
    if (reason.empty() || sources_.instance == nullptr) return;
    postStatusMessage(sources_.instance->statusMessages, kStatusWarning, "{}: text refused\n{}",
                      param_text::labelPart(param.name(0)), reason);
}

// Asks for the refusal before the field is touched. The text is handed on whether or not there was
// a reason; this method only adds the report.
void UpdateProtocol::takeClientText(PString& field, const char* typed) {
    reportTextRefusal(field, field.refusalOf(typed));
    field.setClientText(typed);
}

void UpdateProtocol::pressButton(Param& button, ParameterModel& model) {
    runButtonAction(button, model, sources_.instance);
}

void UpdateProtocol::serveUpdate(Request& request) {
    const LimitedReports limitedReports(reportLimiter_);
    WorkerState& state = workers_[static_cast<std::size_t>(request.worker)];
    const std::string_view records = recordsOf(request.path, kUpdatePrefix.size());
    // A foreign page may read but not change: refuse before anything is applied.
    bool changes = false;
    bool namesSecret = false;
    ParameterModel& model = *request.server.context().model;
    // This pass applies nothing. Its handler for bad characters is empty, so that they are
    // reported once, by the second pass.
    parseUpdateRecords(
        records, state.numbers.data(),
        [&](const std::int32_t* numbers, int last) {
            // `last` is the index of the last number, and values start at index 5: "12,0,0,0,1"
            // ends at 4 and only asks, while "12,0,0,0,1,1" carries a value.
            changes = changes || last >= 5;
            const Param* param = model.find(numbers[0]);
            namesSecret = namesSecret || (param != nullptr && param->holdsSecret());
        },
        [](std::size_t, const std::int32_t*, int) {});
    // One record with a value refuses the whole request, its purely reading records included.
    // Dismissed messages count as well, since their numbers also start at index 5.
    if (changes && !request.origin.maySetValues()) {
        request.writer.sendText(kRefusedFileAnswer);
        return;
    }
    const std::optional<std::int32_t> columnBase = enter(request, sessionIdAfter(request.path, kUpdatePrefix.size()));
    if (!columnBase) return;
    const bool carriesSecret = namesSecret && request.origin.mayReadSecrets();
    // The header leaves before the records are handled, so the first pass had to find out whether
    // a secret may follow. A request that may not read secrets gets the ordinary header. Upgraded
    // and test requests get none.
    if (!request.upgraded && !request.fake) request.writer.sendText(carriesSecret ? kUpdateHeaderPrivate : kUpdateHeader);

    ReplyWriter& writer = request.writer;
    // The capacity is given in words of two bytes, hence half the buffer's size.
    UpdateWords words(writer.replyBuffer(), ReplyWriter::kReplyBufferSize / 2);
    words.reset();
    parseUpdateRecords(
        records, state.numbers.data(),
        [&](const std::int32_t* numbers, int last) {
            handleRecord(request, words, *columnBase, numbers, last, state);
            // The buffer is emptied between records only, so the room behind kFlushPosition has to
            // take the complete answer of one record.
            if (words.position() > kFlushPosition) {
                writer.sendFrame(words.data(), 2 * words.count(), false, 0);
                words.reset();
            }
        },
        [&](std::size_t at, const std::int32_t* numbers, int last) {
            // Its address serves as the key of this report in the limiter; the value plays no
            // part.
            static constexpr char kBadCharacterReport = 0;
            std::uint32_t leftOut = 0;
            if (!reportLimiter_.admit(&kBadCharacterReport, LogLimiter::kLine, leftOut)) return;
            // With `last` at 0 the id itself was still being read, so 0 is passed instead of a
            // half-read number.
            const std::string line = badCharacterLine(records.substr(at), last > 0 ? numbers[0] : 0, last);
            std::fprintf(stderr, "Bad character in string - %s\n", line.c_str());
        });
    // Sent even when no record produced an answer, so that the reply gets its last frame.
    writer.sendFrame(words.data(), 2 * words.count(), true, 0);
}

// Number 0 is the parameter's id, number 1 selects the display column, a nonzero number 4 demands
// an answer, and values start at 5. An unknown id only sets the last error text, and the records
// after it are still handled.
void UpdateProtocol::handleRecord(Request& request, UpdateWords& words, std::int32_t columnBase,
                                  const std::int32_t* numbers, int last, WorkerState& state) {
    const std::int32_t id = numbers[0];
    Param* param = request.server.context().model->find(id);
    if (param == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "HttpServer: Got unknown widget ID: %d", id);
        platform::setLastErrorText(text);
        return;
    }
    const int column = BrowserSessions::columnFor(columnBase, numbers[1]);
    bool changed = param->takeClientChanged(column);
    // The call stands left of ||, so it runs even when `changed` is already true; the other way
    // round it would be skipped.
    changed = param->takeEnabledChanged(column) || changed;
    changed = param->takeEditableChanged(column) || changed;
    // The remote session demands an answer for every record, whatever number 4 says.
    const UpdateRecord record{numbers, last, *param, column, numbers[4] != 0 || columnBase == kRemoteColumnBase,
                              changed};
    const std::size_t start = words.position();
    const auto write = webParamKind(param->typeCode()).update;
    if (write != nullptr) (this->*write)(UpdateCall{request, words, record, state});
    // The end mark follows only if the write method appended something, so an unchanged or
    // unanswered parameter leaves no trace in the reply.
    if (words.position() > start) words.word(kRecordEnd);
}

// Rebuilds typed text from one character code per number: 72,105 gives "Hi". The result lies in
// the worker's buffer with a NUL behind it, so its data() can be passed as a C string, but the
// next call for the same worker overwrites it.
std::string_view UpdateProtocol::recordText(const UpdateRecord& record, int first, WorkerState& state) {
    std::size_t length = 0;
    for (int i = first; i <= record.last; ++i) {
        // Only the low eight bits count, so 321 reads as 65, "A", and 256 ends the text just as 0
        // does.
        const char c = static_cast<char>(record.number(i) & 0xFF);
        if (c == '\0') break;
        state.text[length++] = c;
    }
    state.text[length] = '\0';
    return {state.text.data(), length};
}

namespace {

// Writes the start of an answer. `payloadWords` must equal the words the caller appends
// afterwards, the two from stateWords included and the end mark left out: a bool appends 5 and
// announces 6. Whoever adds a field to an answer has to raise this count too.
void recordHead(UpdateWords& words, std::uint16_t type, std::size_t payloadWords, const UpdateRecord& record) {
    words.word(type);
    words.word(static_cast<std::int64_t>(payloadWords + 1));
    words.word(record.number(0));
    words.word(record.number(1));
}

void stateWords(UpdateWords& words, Param& param) {
    words.word(param.isEnabled() ? 1 : 0);
    words.word(param.isEditable() ? 1 : 0);
}

}  // namespace

// Sets the pattern for the other value types: apply, mark, then answer. As the answer is built
// last, it carries the value the parameter holds after the change, which tells the client what
// became of its request. A hidden flag ignores the new value.
void UpdateProtocol::writeBool(const UpdateCall& call) {
    Request& request = call.request;
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    auto& flag = static_cast<PBool&>(record.param);
    if (record.hasValuePart()) {
        if (flag.isVisible()) flag.setValue(record.number(5) != 0);
        markValue(request);
    }
    if (!record.answers()) return;
    recordHead(words, flag.switchType() == 1 ? kWidgetBoolSwitch : kWidgetBoolCheck, 5, record);
    words.word(record.number(2));
    words.word(record.number(3));
    stateWords(words, flag);
    words.word(flag.value() ? 1 : 0);
}

void UpdateProtocol::writeSlider(const UpdateCall& call) {
    Request& request = call.request;
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    WorkerState& state = call.state;
    Param& param = record.param;
    ParamSlider* slider = param.slider();
    if (slider == nullptr) return;
    const bool integer = param.typeCode() == kTypeInt;
    if (record.hasValuePart()) {
        const std::int32_t command = record.number(5);
        // Command 1 sets a position in steps, sent as low and high half: 25 of 100 steps is passed
        // on as 0.25. Both halves must be present. Integer sliders take it even while hidden.
        if (command == 1 && record.carries(7) && (integer || param.isVisible())) {
            const float steps = slider->stepCount();
            const auto position = static_cast<float>(twoHalves(record.number(6), record.number(7)));
            slider->setFromPosition(position / steps);
        } else if (command == 2 && param.isVisible() && param.typeCode() != kTypeTilt) {
            const std::string_view text = recordText(record, 6, state);
            reportRefusal(param, text, slider->setFromText(text.data()));
        }
        markValue(request);
    }
    if (!record.answers()) return;

    // The label and the number share the column's text area: copy the label first.
    char valueText[256] = {};
    std::size_t valueLength = 0;
    if (const char* label = param.labelText(record.column, 0)) {
        // Only the part behind the bar is sent: "Gain|3 dB" gives "3 dB", and a label without a
        // bar gives an empty text. At most 255 bytes are copied into the 256.
        if (const char* bar = std::strchr(label, '|')) {
            valueLength = ::strnlen(bar + 1, 255);
            std::memcpy(valueText, bar + 1, valueLength);
        }
    }
    const char* number = slider->clientValueText(record.column, 0);
    const std::string_view numberText = number != nullptr ? std::string_view(number) : std::string_view();
    const float steps = slider->stepCount();
    const std::int32_t stepWords = saturatedInt32(steps);
    // Adding a half before the cast rounds to the nearest step: 100 steps at 0.256 give 26.1 and
    // so 26.
    const std::int32_t position = saturatedInt32(steps * slider->position() + 0.5f);
    const std::int32_t preset = saturatedInt32(steps * slider->defaultPosition() + 0.5f);

    const std::size_t valueWords = UpdateWords::textWords(valueLength);
    const std::size_t numberWords = UpdateWords::textWords(numberText.size());
    // The 12 are two echoed numbers, two state words, three 32-bit numbers of two words each and
    // the two text lengths. The head announces the size, so both texts have to be measured before
    // it is written.
    recordHead(words, kWidgetSlider, 12 + valueWords + numberWords, record);
    words.word(record.number(2));
    words.word(record.number(3));
    stateWords(words, param);
    words.number32(stepWords);
    words.number32(position);
    words.number32(preset);
    words.word(static_cast<std::int64_t>(valueLength));
    words.text({valueText, valueLength});
    words.word(static_cast<std::int64_t>(numberText.size()));
    words.text(numberText);
}

void UpdateProtocol::writeDec(const UpdateCall& call) {
    Request& request = call.request;
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    WorkerState& state = call.state;
    auto& decimal = static_cast<PInt&>(record.param);
    if (record.hasValuePart()) {
        // The digits start at number 6; number 5 is passed over.
        const std::string_view text = recordText(record, 6, state);
        // The field's own range rule refuses what is no port.
        if (decimal.isVisible()) reportRefusal(decimal, text, decimal.setFromText(text.data()));
        markValue(request);
    }
    if (!record.answers()) return;
    // Enough for the longest 64-bit number, a sign and 19 digits, with its NUL.
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%" PRId64, decimal.value());
    const auto size = static_cast<std::size_t>(length > 0 ? length : 0);
    recordHead(words, kWidgetDec, 4 + UpdateWords::textWords(size), record);
    words.word(record.number(2));
    words.word(record.number(3));
    stateWords(words, decimal);
    words.text({text, size});
}

void UpdateProtocol::writeEnum(const UpdateCall& call) {
    Request& request = call.request;
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    auto& choice = static_cast<PEnum&>(record.param);
    if (record.hasValuePart()) {
        // The two halves sit at 5 and 6, one place earlier than a slider's, because no command
        // number precedes them. If the second is missing, the choice stays as it is.
        if (record.carries(6) && choice.isVisible()) choice.setValue(twoHalves(record.number(5), record.number(6)));
        markValue(request);
    }
    if (!record.answers()) return;
    recordHead(words, kWidgetEnum, 4, record);
    stateWords(words, choice);
    words.number32(choice.selectedValue());
}

void UpdateProtocol::writeString(const UpdateCall& call) {
    Request& request = call.request;
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    WorkerState& state = call.state;
    auto& text = static_cast<PString&>(record.param);
    if (record.hasValuePart()) {
        const std::string_view typed = recordText(record, 6, state);
        if (text.isVisible()) takeClientText(text, typed.data());
        markValue(request);
    }
    if (!record.answers()) return;
    // A withheld value goes out as an empty text; the record is still answered, so the client
    // learns the field's state.
    const bool withheld = text.withholdsValue(request.origin.mayReadSecrets());
    const char* current = withheld ? "" : text.text();
    // The maximum keeps a negative length from turning into a huge unsigned bound.
    const std::size_t length = ::strnlen(current, static_cast<std::size_t>(std::max(text.maxLength(), 0)));
    recordHead(words, kWidgetString, 4 + UpdateWords::textWords(length), record);
    words.word(record.number(2));
    words.word(record.number(3));
    stateWords(words, text);
    words.text({current, length});
}

void UpdateProtocol::writeButton(const UpdateCall& call) {
    Request& request = call.request;
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    if (record.hasValuePart()) {
        markValue(request);
        // The action runs only if takeClick accepts the number for this column; the request is
        // marked as a change either way.
        if (sessions_.takeClick(record.column, record.number(5))) {
            pressButton(record.param, *request.server.context().model);
        }
    }
    if (!record.answers()) return;
    recordHead(words, kWidgetButton, 2, record);
    stateWords(words, record.param);
}

void UpdateProtocol::writeHeader(const UpdateCall& call) {
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    // A header has no value to set, so further numbers are ignored, and it is sent only on demand
    // or after a change.
    if (!record.mustSend && !record.changed) return;
    recordHead(words, kWidgetHeader, 2, record);
    stateWords(words, record.param);
}

void UpdateProtocol::writeMessageList(const UpdateCall& call) {
    UpdateWords& words = call.words;
    const UpdateRecord& record = call.record;
    auto& list = static_cast<PKorvanKoekError&>(record.param);
    // Dismissals are no settings change.
    for (int i = 5; i <= record.last; ++i) list.clearMessages(record.number(i));
    if (!record.mustSend && !record.changed) return;
    std::int32_t length = 0;
    const std::uint8_t* bytes = list.serialise(record.column, length, call.request.origin.mayReadSecrets());
    // Without bytes the record still goes out, with an empty list.
    if (bytes == nullptr) length = 0;
    const auto size = static_cast<std::size_t>(length);
    // The count matches the words written only while serialise gives an even number of bytes.
    recordHead(words, kWidgetMessageList, 4 + size / 2, record);
    words.word(record.number(2));
    words.word(record.number(3));
    stateWords(words, list);
    words.text({reinterpret_cast<const char*>(bytes), size});
}

}  // namespace web
