// Random bytes as the records of an update request: the record grammar with
// its number array, and the stderr line of a request with bad characters.
// Records are checked to stay inside the array and to end where a '/' stood.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "web/update_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::int32_t> numbers(web::UpdateProtocol::kMaxNumbers);
    std::size_t records = 0;
    web::parseUpdateRecords(
        text, numbers.data(),
        [&](const std::int32_t*, int last) {
            if (last < 0 || last >= web::UpdateProtocol::kMaxNumbers) std::abort();
            ++records;
        },
        [&](std::size_t at, const std::int32_t* n, int last) {
            if (at >= text.size()) std::abort();
            if (web::badCharacterLine(text.substr(at), last > 0 ? n[0] : 0, last).size() > 64) std::abort();
        });
    std::size_t slashes = 0;
    for (const char c : text) {
        if (c == '\0') break;
        slashes += c == '/' ? 1 : 0;
    }
    if (records != slashes) std::abort();
    return 0;
}
