// Random bytes as the frames a WebSocket client sends, read one frame after
// another in both modes, with the in-place answers to pings and closes built
// for each. Any frame length, masked or not, must stay inside the buffer.

#include <cstdint>
#include <cstring>
#include <vector>

#include "web/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool fake = (data[0] & 1) != 0;
    const std::uint8_t* next = data + 1;
    std::size_t left = size - 1;
    std::vector<std::uint8_t> buffer(web::kRequestBufferSize);
    const web::ReceiveFunction receive = [&](std::uint8_t* into, std::size_t length) -> ssize_t {
        const std::size_t n = std::min<std::size_t>({length, left, 1 + (left % 7)});
        std::memcpy(into, next, n);
        next += n;
        left -= n;
        return static_cast<ssize_t>(n);
    };
    for (int frames = 0; frames < 64; ++frames) {
        const web::ClientFrame frame = web::readClientFrame(buffer, fake, receive);
        if (frame.kind == web::FrameKind::Broken || frame.kind == web::FrameKind::Refused) break;
        if (frame.kind == web::FrameKind::Ping || frame.kind == web::FrameKind::Close) {
            const auto reply = web::controlReply(buffer, frame);
            volatile std::uint8_t sink = reply.back();
            (void)sink;
        }
        volatile char last = frame.text.empty() ? 0 : frame.text.back();
        (void)last;
    }
    return 0;
}
