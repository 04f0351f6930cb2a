// Random bytes as a browser's request head, split into receives of random
// sizes: the bounded head reader, the request line, the WebSocket key, the
// cross-site headers and the Host name's classification, the instance prefix
// and the numbers in a path. Every
// piece is read from a buffer of exactly the reader's size, so a read or
// write past the end is caught.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "web/request_head.h"
#include "web/request_origin.h"
#include "web/static_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the receive size, so split terminators are tried.
    const std::size_t step = 1 + data[0] % 64;
    const std::uint8_t* next = data + 1;
    std::size_t left = size - 1;
    std::vector<std::uint8_t> buffer(web::kRequestCapacity + web::kRequestSpare);
    const std::size_t received = web::readRequestHead(buffer, [&](std::uint8_t* into, std::size_t length) -> ssize_t {
        const std::size_t n = std::min({length, step, left});
        std::memcpy(into, next, n);
        next += n;
        left -= n;
        return static_cast<ssize_t>(n);
    });
    const std::string_view head(reinterpret_cast<const char*>(buffer.data()), received);
    const web::RequestLine line = web::parseRequestLine(head);
    if (line.valid) {
        (void)web::findWebSocketKey(head, line.targetEnd);
        std::int32_t instance = 0;
        const std::string_view path =
            web::stripInstancePrefix(head.substr(line.targetBegin, line.targetEnd - line.targetBegin), instance);
        (void)web::parseDecimal(path);
        (void)web::contentTypeOf(path);
    }
    const web::RequestOrigin origin = web::classifyRequest(head);
    if (origin.crossSite != web::isCrossSiteRequest(head) || origin.maySetValues() != origin.mayReadSecrets()) {
        std::abort();
    }
    // The same head with its Host header replaced by the machine's own name
    // or an address is never foreign.
    for (const std::string_view own : {"localhost:8080", "127.0.0.1", "[::1]:8080"}) {
        const std::string named = "GET / HTTP/1.1\r\nHost: " + std::string(own) + "\r\n" + std::string(head);
        if (web::classifyRequest(named).foreignHost) std::abort();
    }
    return 0;
}
