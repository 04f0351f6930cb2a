// Random bytes as a percent-encoded JSON document: the in-place decoding and
// the scanner, from a buffer of exactly the document's size (and its NUL), so
// a read past the end is caught; every handed-on text must lie inside it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "web/json_protocol.h"

namespace {

class Checker final : public web::JsonScanSink {
public:
    Checker(const char* begin, const char* end) : begin_(begin), end_(end) {}
    void error(std::string_view code) override {
        if (code.empty()) std::abort();
    }
    bool object(const web::JsonObject& object) override {
        inside(object.idText);
        for (const web::JsonPair& pair : object.pairs) {
            if (pair.key != nullptr) inside(pair.key);
            if (pair.value != nullptr) inside(pair.value);
        }
        // Exercise the escaping of what an item would carry.
        if (web::jsonString(object.idText).size() < 2) std::abort();
        return false;
    }

private:
    void inside(const char* text) const {
        if (text == nullptr || text < begin_ || text > end_ || std::strlen(text) > static_cast<std::size_t>(end_ - text)) {
            std::abort();
        }
    }
    const char* begin_;
    const char* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> document(data, data + size);
    document.push_back('\0');
    const std::size_t length = web::percentDecode(document.data(), size);
    if (length > size || document[length] != '\0') std::abort();
    Checker checker(document.data(), document.data() + length);
    web::scanJsonDocument(document.data(), checker);
    return 0;
}
