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
#include <string>
#include <string_view>
#include <vector>

namespace Web {

class UpdateProtocol;
struct Request;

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

// Latin-1 text as a quoted, escaped JSON string.
std::string jsonString(std::string_view latin1);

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

}  // namespace Web
