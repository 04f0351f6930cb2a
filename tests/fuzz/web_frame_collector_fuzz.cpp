// A parked WebSocket's frames as the server takes them: the acceptor collects
// each frame by clientFrameLength, in receives of the sizes the fuzzer chose,
// then a worker reads it with readClientFrame from what was collected. For
// any bytes the two must agree: the collector asks for no byte of the next
// frame and completes no frame short of its end, so the worker reads exactly
// the collected bytes, and reads the frame a reader of the socket itself
// reads (kind, header, length and text alike). A peer that ends mid-frame
// leaves a broken frame. Every buffer is of exactly its size.
//
// Input: byte 0 bit 0 the raw test mode; byte 1 the largest receive (0: no
// limit); then the bytes the client sends.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "web/websocket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A receive of `from` at `at`, at most `limit` bytes a time (0: no limit); `beyond`
// is set when more is asked for than `from` holds.
web::ReceiveFunction reader(const Bytes& from, std::size_t& at, std::size_t limit, bool* beyond = nullptr) {
    return [&from, &at, limit, beyond](std::uint8_t* into, std::size_t length) -> ssize_t {
        if (length > from.size() - at && beyond != nullptr) *beyond = true;
        std::size_t n = std::min(length, from.size() - at);
        if (limit != 0) n = std::min(n, limit);
        if (n > 0) std::memcpy(into, from.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    };
}

bool sameFrame(const web::ClientFrame& a, const web::ClientFrame& b) {
    return a.kind == b.kind && a.first == b.first && a.headerLength == b.headerLength &&
           a.payloadLength == b.payloadLength && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool fake = (data[0] & 1) != 0;
    const std::size_t limit = data[1];
    const Bytes stream(data + 2, data + size);
    std::size_t at = 0;  // where the next frame begins
    Bytes workerBuffer(web::kRequestBufferSize), socketBuffer(web::kRequestBufferSize);
    for (int frames = 0; frames < 64 && at < stream.size(); ++frames) {
        // The acceptor: asks for the bytes still missing of the frame, no more.
        Bytes collected;
        bool gone = false;
        std::size_t wanted = 0;
        for (;;) {
            const std::size_t now = web::clientFrameLength(collected, fake, web::kRequestBufferSize);
            if (now < wanted || now > web::kRequestBufferSize) std::abort();
            wanted = now;
            if (collected.size() >= wanted) break;
            const std::size_t have = collected.size();
            std::size_t n = std::min(wanted - have, stream.size() - at - have);
            if (limit != 0) n = std::min(n, limit);
            if (n == 0) {
                gone = true;
                break;
            }
            collected.insert(collected.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + have),
                             stream.begin() + static_cast<std::ptrdiff_t>(at + have + n));
        }
        if (collected.size() > wanted) std::abort();

        // The worker reads the frame from what was collected ...
        std::size_t taken = 0;
        bool beyond = false;
        const web::ClientFrame frame = web::readClientFrame(workerBuffer, fake, reader(collected, taken, 0, &beyond));
        if (taken != collected.size() || (beyond && !gone)) std::abort();
        if (gone && frame.kind != web::FrameKind::Broken) std::abort();

        // ... as a reader of the socket itself would have read it.
        const Bytes rest(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end());
        std::size_t read = 0;
        const web::ClientFrame direct = web::readClientFrame(socketBuffer, fake, reader(rest, read, limit));
        if (read != collected.size() || !sameFrame(frame, direct)) std::abort();

        at += collected.size();
        if (frame.kind == web::FrameKind::Broken || frame.kind == web::FrameKind::Refused) break;
    }
    return 0;
}
