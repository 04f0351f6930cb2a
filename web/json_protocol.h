#pragma once
// The JSON protocol: "/json<session>/<document>", the document percent-encoded,
// for scripts and remote controllers. The document names parameters by id,
// each with an object that may carry "new_value":
//
//     {"4648":{"new_value":"1.5"}, "11086":{}}
//
// and the reply holds one item per named parameter, in the order of the
// document: { "4648": { "enabled": "1", "active": "1", "value": "1.500000",
// "text": "Delay|1.500 sec" }, ... }.
//
// The scanner is our own and deliberately not a JSON parser: each id's object
// is answered (and its value applied) as soon as its brace closes, so a
// document that breaks off later still has its earlier items applied, and
// faults of the document become bare error strings among the items. Strings
// have no escapes: a double quote ends a string wherever it stands.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Param;
class ParameterModel;

namespace number_text {
struct NumberRange;
}

namespace web {

class UpdateProtocol;
struct Request;
struct WebParamKind;

struct JsonPair {
    const char* key = nullptr;
    const char* value = nullptr;
};

// One id's object as the scanner hands it on; the texts point into the decoded document.
struct JsonObject {
    static constexpr int kPairs = 8;
    const char* idText = nullptr;
    std::array<JsonPair, kPairs> pairs{};
};

// What the scanner reports, in document order.
class JsonScanSink {
public:
    virtual ~JsonScanSink() = default;
    // A bare error item.
    virtual void error(std::string_view code) = 0;
    // An id's object closed; true stops the scan after it.
    virtual bool object(const JsonObject& object) = 0;
};

// Decodes `text` in place ('+' a blank, "%HH" a byte with each digit judged
// alone and non-hex counting 0); returns the decoded length. A '%' in the last
// place stays '%', one with a single character behind it gives 16 x that digit.
std::size_t percentDecode(char* text, std::size_t length);

// Scans the decoded, NUL-terminated document (changing it: string ends become NULs).
void scanJsonDocument(char* text, JsonScanSink& sink);

// A UTF-8 text as a quoted, escaped JSON string.
std::string jsonString(std::string_view utf8);

// Answers the objects of one request into the worker's reply: applies each
// object's new value and writes its item, as the writer of the parameter's
// class in the kind table (web/param_kinds.h) does it.
class JsonAnswer final : public JsonScanSink {
public:
    JsonAnswer(UpdateProtocol& protocol, Request& request, int column);

    void error(std::string_view code) override;
    bool object(const JsonObject& object) override;

private:
    friend const WebParamKind& webParamKind(std::int32_t typeCode);

    void entry(std::string_view text);
    std::string label(Param& param);
    std::string head(Param& param);
    void applied();
    void answer(Param& param, const char* newValue);
    // A new value that is wholly a number of the range; otherwise none, and the
    // refusal goes to the message list.
    std::optional<double> valueInRange(Param& param, const char* newValue, const number_text::NumberRange& range);

    void answerBool(Param& param, const char* newValue);
    void answerFloat(Param& param, const char* newValue);
    // The integer classes: the integer slider and the decimal field.
    void answerInt(Param& param, const char* newValue);
    void answerEnum(Param& param, const char* newValue);
    void answerString(Param& param, const char* newValue);
    // The displays answer with the peak level of their history.
    void answerLevel(Param& param, const char* newValue);
    void answerButton(Param& param, const char* newValue);
    void answerMessages(Param& param, const char* newValue);
    void answerReceiver(Param& param, const char* newValue);

    UpdateProtocol& protocol_;
    Request& request_;
    int column_;
    ParameterModel& model_;
    bool first_ = true;
};

class JsonProtocol {
public:
    static constexpr std::size_t kDocumentCapacity = 65536;

    explicit JsonProtocol(UpdateProtocol& protocol);
    void serve(Request& request, std::int32_t sessionId);

private:
    UpdateProtocol& protocol_;
    // The decoded document of each worker.
    std::array<std::vector<char>, 10> documents_;
};

}  // namespace web
