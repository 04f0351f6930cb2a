#pragma once
// The WebSocket side of the web port (RFC 6455, the subset the browser pages
// and remote controllers use): the handshake answer, the reader of one client
// frame into the worker's request buffer, and the header of a server frame.
//
// Client frames are read exactly as they come: FIN is not looked at (every
// text or binary frame is a whole message), and the four key bytes are always
// read, masked or not. A frame that does not fit the buffer, and a control
// frame with an extended length, are refused: the connection then ends with a
// bare Close.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "web/request_head.h"

namespace web {

// The request buffer: a request head or one client frame, and a NUL behind it.
inline constexpr std::size_t kRequestBufferSize = kRequestCapacity + kRequestSpare;

inline constexpr std::string_view kHandshakeHead =
    "HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\n"
    "Access-Control-Allow-Origin: *\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";

// Base64 of the SHA-1 of the whole key and the protocol's GUID: 28 characters.
std::string webSocketAccept(std::string_view key);
// The whole handshake answer for `key` (203 bytes).
std::string handshakeReply(std::string_view key);

// The bare Close a refused or failed connection ends with.
inline constexpr std::uint8_t kCloseFrame[2] = {0x88, 0x00};

// A request target beginning with this opens the raw test mode: every message
// is a fixed 14-byte record and replies go out without frames.
inline constexpr std::string_view kFakeWebSocketTarget = "FAKEWEBSOCKET";

enum class FrameKind {
    Data,     // text or binary: a request path
    Ping,
    Pong,
    Close,
    Refused,  // an opcode we do not take, or a frame we cannot hold: answer kCloseFrame and end
    Broken,   // the peer went away or stopped sending mid-frame: answer kCloseFrame and end
};

struct ClientFrame {
    FrameKind kind = FrameKind::Broken;
    std::uint8_t first = 0;          // the first header byte as received
    std::size_t headerLength = 0;    // 6, 8 or 14 (with the key)
    std::size_t payloadLength = 0;
    std::string_view text;           // the payload up to its first NUL (NUL-terminated in the buffer)
};

// Reads one frame into `buffer` (the header from offset 0, then the payload and
// a NUL) and unmasks it. In the raw test mode every frame is taken as a masked
// or unmasked text of 8 bytes. Each receive asks only for the bytes still
// missing of this frame, so nothing of the next frame is consumed.
ClientFrame readClientFrame(std::span<std::uint8_t> buffer, bool fake, const ReceiveFunction& receive);

// How many bytes the client frame that begins with `received` takes, as far as
// they tell: 2 until the second byte is there, then header and key, then the
// whole frame. A frame the reader refuses on its header takes only what the
// reader looks at before refusing. A reader of a socket asks for the missing
// bytes only, so nothing of the next frame is taken.
std::size_t clientFrameLength(std::span<const std::uint8_t> received, bool fake, std::size_t capacity);

// Builds the answer to a ping (pong) or close (echo) in place, over the two
// bytes in front of the payload, and returns it.
std::span<const std::uint8_t> controlReply(std::span<std::uint8_t> buffer, const ClientFrame& frame);

// Writes a server frame header (never masked) into the bytes right before
// `payload` and returns its length (2, 4 or 10): `first` (FIN and opcode),
// then the payload length in its shortest form.
std::size_t writeFrameHeader(std::uint8_t* payload, std::uint8_t first, std::uint64_t length);

}  // namespace web
