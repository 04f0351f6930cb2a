/*
 * Answers requests whose path carries a percent-encoded JSON document naming parameters by id,
 * each with an optional new value. The document is decoded into the worker's own buffer and
 * scanned twice by one small scanner, which calls a sink for each finished parameter object. The
 * first scan only finds out whether the document changes anything or names a secret, so that a
 * refusal comes before any effect. The second applies new values and buffers one reply entry per
 * parameter. Scanning overwrites the buffer, so it must be loaded afresh before each scan.
 */
#include "web/json_protocol.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "params/message_list.h"
#include "params/number_text.h"
#include "params/param.h"
#include "params/param_display.h"
#include "params/param_enum.h"
#include "params/param_text.h"
#include "params/param_values.h"
#include "params/parameter_model.h"
#include "runtime/packet_history.h"
#include "web/browser_sessions.h"
#include "web/http_server.h"
#include "web/level_readout.h"
#include "web/param_kinds.h"
#include "web/reply_writer.h"
#include "web/routes.h"
#include "web/static_files.h"
#include "web/update_protocol.h"
#include "runtime/display_history.h"

namespace web {

namespace {

// No length is given, so a plain HTTP client takes the end of the connection as the end of the
// body. The wildcard origin lets scripts of other sites read the reply.
constexpr std::string_view kJsonHeader =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
// A reply that carries a secret is for our own pages and scripts only: no other site may read it.
constexpr std::string_view kJsonHeaderPrivate = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";
// Depth 0 is outside the document, 1 is the outer object with the ids, 2 is one parameter's
// object. The per-depth arrays have this size, so depth must stay at 7 or below.
constexpr int kMaxDepth = 8;

// A character that is no hex digit counts as 0 instead of failing, so "%G1" decodes to the byte 1.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// The document: everything behind the first '/' after "/json".
std::string_view documentOf(std::string_view path) {
    // The search starts at index 5, just behind "/json". "/json/{}" gives "{}", and a path without
    // a further slash gives an empty view whose data pointer is null.
    const std::size_t slash = path.find('/', 5);
    return slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
}

}  // namespace

// Decodes in place: an output byte never needs more input than was already read, so writing cannot
// overtake reading. The buffer needs length + 1 bytes, because the terminator lands at
// text[length] when nothing was shortened.
std::size_t percentDecode(char* text, std::size_t length) {
    std::size_t out = 0;
    for (std::size_t in = 0; in < length; ++in) {
        const char c = text[in];
        if (c == '+') {
            text[out++] = ' ';
        } else if (c == '%' && in + 1 < length) {
            // "%41" gives 16 * 4 + 1 = 65, the letter A. If the text ends after one digit, "%4"
            // gives 64, and a lone "%" as the last character is copied as it stands.
            int value = 16 * hexDigit(text[in + 1]);
            if (in + 2 < length) value += hexDigit(text[in + 2]);
            text[out++] = static_cast<char>(value);
            in += 2;
        } else {
            text[out++] = c;
        }
    }
    text[out] = '\0';
    return out;
}

// Reads a subset of JSON in which only quoted strings carry data; unquoted numbers and words are
// skipped and leave their pair's value null. In {"12":{"new_value":"1"}} the string at depth 1
// becomes the id, the two at depth 2 become a pair, and the inner closing brace passes both to the
// sink. The pointers given to the sink lead into text, which is modified, so a second scan of the
// same bytes would not work.
void scanJsonDocument(char* text, JsonScanSink& sink) {
    int depth = 0;
    std::array<bool, kMaxDepth> inValue{};
    std::array<int, kMaxDepth> memberIndex{};
    JsonObject current;
    bool stop = false;
    for (char* at = text; *at != '\0' && !stop; ++at) {
        switch (*at) {
            case '{':
                // Seven nested braces are accepted; the eighth finds depth 7, reports the error
                // and ends the scan. Depth stays a valid index for the two resets below, and the
                // unmatched bracket error follows at the end.
                if (depth + 1 < kMaxDepth) {
                    ++depth;
                    // Drops the pairs of the previous parameter. The id is kept, since it was read
                    // at depth 1 before this brace.
                    if (depth == 2) current.pairs = {};
                } else {
                    sink.error("ERROR_TOO_MANY_OPENING_BRACKETS");
                    depth = kMaxDepth - 1;
                    stop = true;
                }
                inValue[depth] = false;
                memberIndex[depth] = 0;
                break;
            case '}':
                if (depth - 1 < 0) {
                    sink.error("ERROR_TOO_MANY_CLOSING_BRACKETS");
                    return;
                }
                // Only the step from depth 2 to 1 completes a parameter. Objects nested deeper are
                // just counted, and their strings are ignored.
                if (depth - 1 == 1) {
                    depth = 1;
                    if (current.idText == nullptr) {
                        sink.error("ERROR_NO_ID_SENT");
                        // The rest is not read; the open outer brace still counts.
                        if (depth != 0) sink.error("ERROR_NOT_ALL_BRACKETS_MATCHED");
                        return;
                    }
                    stop = sink.object(current);
                    // Forgets the id, so that a following object without its own id is reported
                    // instead of being applied to this parameter again.
                    current.idText = nullptr;
                } else {
                    --depth;
                }
                break;
            case ',':
                if (!inValue[depth]) {
                    sink.error("ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY");
                    stop = true;
                }
                inValue[depth] = false;
                // Pairs beyond the last place overwrite that place instead of running past the
                // array.
                memberIndex[depth] = std::min(memberIndex[depth] + 1, JsonObject::kPairs - 1);
                break;
            case ':':
                if (inValue[depth]) {
                    sink.error("ERROR_SEMICOLON_FOUND_WITHOUT_KEY");
                    stop = true;
                }
                inValue[depth] = true;
                break;
            case '"': {
                char* start = at + 1;
                // The next quote ends the string, whatever stands before it: backslash escapes are
                // not understood, and a quote sent as %22 has already been decoded and counts too.
                char* end = std::strchr(start, '"');
                if (end == nullptr) {
                    sink.error("ERROR_REACHED_END_WITHOUT_CLOSING_QUITE");
                    // Stops one character before the terminator, so that the loop's own step lands
                    // on it. With nothing behind the opening quote, this is the quote itself.
                    at = start + std::strlen(start) - 1;
                    stop = true;
                    break;
                }
                *end = '\0';
                if (depth == 1) {
                    current.idText = start;
                } else if (depth == 2) {
                    JsonPair& pair = current.pairs[static_cast<std::size_t>(memberIndex[2])];
                    (inValue[2] ? pair.value : pair.key) = start;
                }
                // Continues from the overwritten closing quote; the loop steps over it, so the
                // terminator just written does not end the scan.
                at = end;
                break;
            }
            default: break;
        }
    }
    // A scan stopped early by the sink or by an error inside a brace is still at depth 1 or more,
    // so this error is added to the one that stopped it.
    if (depth != 0) sink.error("ERROR_NOT_ALL_BRACKETS_MATCHED");
}

// The result brings its own quotes and escapes, so reply formats insert it without quotes around
// it.
std::string jsonString(std::string_view utf8) {
    // Every text of the decoder is UTF-8 already; a byte that is none (which
    // no setter lets in) would show as U+FFFD rather than break the reply.
    return nlohmann::json(std::string(utf8)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonAnswer::JsonAnswer(UpdateProtocol& protocol, Request& request, int column)
    : protocol_(protocol), request_(request), column_(column), model_(*request.server.context().model) {}

void JsonAnswer::error(std::string_view code) { entry(fmt::format("\"{}\"", code)); }

// Answers one parameter. An unknown key is reported and ends the scan, but only after this
// parameter has been answered and its new value applied. If "new_value" is repeated, the last one
// counts; a null value reads as no change.
bool JsonAnswer::object(const JsonObject& object) {
    bool stop = false;
    const char* newValue = nullptr;
    for (const JsonPair& pair : object.pairs) {
        if (pair.key == nullptr) break;
        if (std::strcmp(pair.key, "forced") == 0) continue;
        if (std::strcmp(pair.key, "new_value") == 0) {
            newValue = pair.value;
            continue;
        }
        entry(fmt::format("\"UNKNOWN_KEY_RECEIVED\": {}", jsonString(pair.key)));
        stop = true;
    }
    const std::int32_t id = param_text::parseInteger(object.idText);
    Param* param = model_.find(id);
    if (param == nullptr) {
        entry(fmt::format("\"{}\": \"ERROR_UNKNOWN_ID\"", id));
        return stop;
    }
    answer(*param, newValue);
    return stop;
}

// Puts the separator before each entry but the first, errors included, so the caller only adds the
// outer braces.
void JsonAnswer::entry(std::string_view text) {
    if (!first_) request_.writer.bufferText(", ");
    first_ = false;
    request_.writer.bufferText(text);
}

std::string JsonAnswer::label(Param& param) {
    const char* text = param.labelTextFor(column_, 0, request_.origin.mayReadSecrets());
    return jsonString(text != nullptr ? text : "");
}

// Leaves the parameter's object open: the caller must append its own members and the closing
// brace.
std::string JsonAnswer::head(Param& param) {
    return fmt::format("\"{}\": {{ \"enabled\": \"{}\", \"active\": \"{}\"", param.id(), param.isEnabled() ? 1 : 0,
                       param.isEditable() ? 1 : 0);
}

// Marks the request as one that changes values. The setters call it even when a hidden parameter
// or a refused text left the value as it was.
void JsonAnswer::applied() { UpdateProtocol::markValue(request_); }

// The table of parameter kinds supplies the member function to call. The static casts in those
// functions rely on it pairing each type code with the right class.
void JsonAnswer::answer(Param& param, const char* newValue) {
    const auto write = webParamKind(param.typeCode()).json;
    if (write == nullptr) {
        entry(fmt::format("\"{}\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE\"", param.id()));
        return;
    }
    (this->*write)(param, newValue);
}

void JsonAnswer::answerBool(Param& param, const char* newValue) {
    auto& flag = static_cast<PBool&>(param);
    if (newValue != nullptr) {
        if (flag.isVisible()) flag.setValue(param_text::parseInteger(newValue) != 0);
        applied();
    }
    // The value is read back after the set, so the reply shows what the parameter now holds, not
    // what was asked for.
    entry(fmt::format("{}, \"value\": \"{}\", \"text\": {} }}", head(param), flag.value() ? 1 : 0, label(param)));
}

void JsonAnswer::answerFloat(Param& param, const char* newValue) {
    auto& number = static_cast<PFloat&>(param);
    if (newValue != nullptr) {
        if (number.isVisible()) {
            // A refused text leaves the old value in place, and the reply then shows that one. The
            // format below prints six decimals, so 0.5 reads "0.500000".
            if (const auto value = valueInRange(param, newValue, number.valueRange())) {
                number.setValue(static_cast<float>(*value));
            }
        }
        applied();
    }
    entry(fmt::format("{}, \"value\": \"{:f}\", \"text\": {} }}", head(param), static_cast<double>(number.value()),
                      label(param)));
}

// Gives the number only when the range check finds no reason against the text. Otherwise the
// reason is reported through the protocol and the caller gets nothing to set.
std::optional<double> JsonAnswer::valueInRange(Param& param, const char* newValue,
                                               const number_text::NumberRange& range) {
    const std::string reason = number_text::refusal(newValue, range);
    if (reason.empty()) return number_text::wholeNumber(newValue);
    protocol_.reportRefusal(param, newValue, reason);
    return std::nullopt;
}

void JsonAnswer::answerInt(Param& param, const char* newValue) {
    auto& number = static_cast<PInt&>(param);
    if (newValue != nullptr) {
        // Only a whole number of the range is taken, never a part of a text.
        if (number.isVisible()) {
            if (const auto value = valueInRange(param, newValue, number.valueRange())) {
                number.setValue(static_cast<std::int64_t>(*value));
            }
        }
        applied();
    }
    entry(fmt::format("{}, \"value\": \"{}\", \"text\": {} }}", head(param), number.value(), label(param)));
}

void JsonAnswer::answerEnum(Param& param, const char* newValue) {
    if (newValue != nullptr) {
        param.setValueText(0, newValue);
        applied();
    }
    // An enum is answered by its key text, or by an empty string when it has none.
    const char* key = param.valueText(0);
    entry(fmt::format("{}, \"value\": {}, \"text\": {} }}", head(param), jsonString(key ? key : ""), label(param)));
}

void JsonAnswer::answerString(Param& param, const char* newValue) {
    auto& text = static_cast<PString&>(param);
    if (newValue != nullptr) {
        if (text.isVisible()) protocol_.takeClientText(text, newValue);
        applied();
    }
    // A value this origin may not read goes out as an empty string, while the entry keeps its
    // usual members.
    const bool withheld = text.withholdsValue(request_.origin.mayReadSecrets());
    // A typed passphrase says only whether one waits.
    const std::string set = text.isWriteOnly() ? fmt::format(", \"set\": \"{}\"", *text.text() != '\0' ? 1 : 0) : "";
    entry(fmt::format("{}, \"value\": {}{}, \"text\": {} }}", head(param), jsonString(withheld ? "" : text.text()),
                      set, label(param)));
}

void JsonAnswer::answerLevel(Param& param, const char*) {
    DisplayHistory* history = static_cast<PWave&>(param).history();
    // Without a history the level is computed from a peak of 0, so the entry has the same shape as
    // for a running one. A new value is ignored here.
    const Level level = levelOf(history != nullptr ? peakLevel(*history, column_) : 0.0f);
    entry(fmt::format("{}, \"value\": \"{:f}\", \"value_db\": \"{:f}\" }}", head(param),
                      static_cast<double>(level.value), static_cast<double>(level.decibels)));
}

void JsonAnswer::answerButton(Param& param, const char*) {
    // Named, a button acts, each time: remote controllers press buttons this way.
    protocol_.pressButton(param, model_);
    // A press changes settings like a new value: the request completes as a change.
    applied();
    entry(fmt::format("{}, \"text\": {} }}", head(param), label(param)));
}

void JsonAnswer::answerMessages(Param& param, const char* newValue) {
    auto& list = static_cast<PKorvanKoekError&>(param);
    // Clears before copying, so the reply already shows the list without the cleared messages.
    if (newValue != nullptr) list.clearMessages(param_text::parseInteger(newValue));
    auto messages = std::make_unique<std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots>>();
    list.copyMessages(*messages, request_.origin.mayReadSecrets());
    std::string text = fmt::format("\"{}\": {{ ", list.id());
    bool firstMessage = true;
    // Newest first, as the list reads them out.
    for (const PKorvanKoekError::Message& message : *messages) {
        if (message.count == 0) continue;
        // The length is bounded by the slot size, so a text that fills its slot without a
        // terminator is not read beyond it.
        std::string body(message.text, ::strnlen(message.text, PKorvanKoekError::kTextBytes));
        // Both line ends read as one "\n" in the reply.
        for (char& c : body) {
            if (c == '\r') c = '\n';
        }
        text += fmt::format("{}\"{}\": {{ \"count\": {}, \"text\": {} }}", firstMessage ? "" : ", ", message.slot,
                            message.count, jsonString(body));
        firstMessage = false;
    }
    text += " }";
    entry(text);
}

void JsonAnswer::answerReceiver(Param& param, const char*) {
    auto& receiver = static_cast<PQdrxReceiver&>(param);
    int keyframes = 0;
    int received = 0;
    int recovered = 0;
    int silence = 0;
    if (PacketHistory* history = receiver.receiverStatus()) {
        auto snapshot = std::make_unique<PacketHistory::Snapshot>();
        history->snapshot(*snapshot);
        // Taking the change flag here uses it up, so it is passed on to the parameter at once;
        // otherwise the change would be lost to other readers of the parameter.
        if (history->takeChanged()) receiver.markChanged();
        for (const PacketHistorySlot& slot : snapshot->slots) {
            // The flags are counted independently, so one slot can add to several totals and the
            // counts need not sum to total_count. Without a history all four stay 0.
            keyframes += slot.resetSeen ? 1 : 0;
            received += slot.normalSeen ? 1 : 0;
            recovered += slot.rebuiltSeen ? 1 : 0;
            silence += slot.dropout ? 1 : 0;
        }
    }
    entry(fmt::format("{}, \"total_count\": \"{}\", \"keyframes_received\": \"{}\", \"packets_received\": \"{}\", "
                      "\"packets_recovered\": \"{}\", \"played_silence\": \"{}\" }}",
                      head(receiver), PacketHistory::kSlots, keyframes, received, recovered, silence));
}

namespace {

// Whether a document would change anything (a value, or a button named) and
// whether it names a secret.
class ChangeFinder final : public JsonScanSink {
public:
    explicit ChangeFinder(ParameterModel& model) : model_(model) {}
    // Errors are dropped here because the answering scan meets them again and reports them.
    void error(std::string_view) override {}
    bool object(const JsonObject& object) override {
        for (const JsonPair& pair : object.pairs) {
            // An unquoted value leaves the pointer null and is no change, just as the answering
            // scan would set nothing for it.
            if (pair.key != nullptr && std::strcmp(pair.key, "new_value") == 0 && pair.value != nullptr) changes = true;
        }
        const Param* param = model_.find(param_text::parseInteger(object.idText));
        // A button acts when merely named, so it counts as a change even without a new value.
        if (param != nullptr && param->typeCode() == kTypeButton) changes = true;
        if (param != nullptr && param->holdsSecret()) namesSecret = true;
        // Reads on even where the answering scan would stop at an unknown key, so it may find more
        // changes than would be applied, but does not miss a later one.
        return false;
    }
    bool changes = false;
    bool namesSecret = false;

private:
    ParameterModel& model_;
};

}  // namespace

JsonProtocol::JsonProtocol(UpdateProtocol& protocol) : protocol_(protocol) {
    // The extra byte holds the terminator that decoding writes behind a document of full capacity.
    for (auto& document : documents_) document.resize(kDocumentCapacity + 1);
}

void JsonProtocol::serve(Request& request, std::int32_t sessionId) {
    const LimitedReports limitedReports(protocol_.reportLimiter());
    // Each worker decodes into its own buffer, so requests served at the same time do not
    // overwrite each other's document.
    std::vector<char>& document = documents_[static_cast<std::size_t>(request.worker)];
    // A longer document is cut at the capacity while still encoded; decoding can only shorten it
    // further.
    const std::string_view encoded = documentOf(request.path).substr(0, kDocumentCapacity);
    const auto load = [&] {
        std::copy_n(encoded.data(), encoded.size(), document.data());  // an empty path has no data at all
        percentDecode(document.data(), encoded.size());
    };
    ParameterModel& model = *request.server.context().model;
    load();
    ChangeFinder finder(model);
    scanJsonDocument(document.data(), finder);
    // A foreign page may read but not change: refuse before anything is applied.
    if (finder.changes && !request.origin.maySetValues()) {
        request.writer.sendText(kRefusedFileAnswer);
        return;
    }
    // Entered only after the origin check, so a refused request does not get this far. Without a
    // column base the request ends here and no parameter is touched.
    const std::optional<std::int32_t> columnBase = protocol_.enter(request, sessionId);
    if (!columnBase) return;
    // One secret parameter in the document makes the whole reply private, but only if this origin
    // may read it; otherwise the ordinary header is used.
    const bool carriesSecret = finder.namesSecret && request.origin.mayReadSecrets();
    if (!request.upgraded && !request.fake) request.writer.sendText(carriesSecret ? kJsonHeaderPrivate : kJsonHeader);
    // The first scan wrote terminators over the closing quotes, so the document is decoded again
    // from the untouched path.
    load();
    request.writer.bufferText("{ ");
    JsonAnswer answer(protocol_, request, BrowserSessions::columnFor(*columnBase, 0));
    scanJsonDocument(document.data(), answer);
    request.writer.bufferText(" }\n");
    request.writer.flushTextFrame(true);
}

}  // namespace web
